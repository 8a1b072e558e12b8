// The local programs' view of pellorad: one method per request of the local packet
// protocol on the command connection, and the listener connection whose pushes become
// in-process notifications (or open a web page).
//
// Texts are UTF-8; wide packet fields get their UTF-32 form. Every value is cut to its
// field. Data replies come back as the reply's text bytes; DataReplyParser.h parses them.
#pragma once

#include "Common/Client/Connection.h"
#include "Common/Client/NotificationCenter.h"
#include "Common/PlistValue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {
class RunLoop;
}

// Notifications posted for the daemon's pushes (and by the methods named beside them).
inline constexpr const char* DisplayPelloraNotification = "DisplayPelloraNotification";
inline constexpr const char* DisplayMessageBoxNotification = "DisplayMessageBoxNotification";
inline constexpr const char* PelloraNotificationDidInstallPrinterDriver = "PelloraNotificationDidInstallPrinterDriver";
inline constexpr const char* PelloraNotificationWillAuthenticateForPrintout =
    "PelloraNotificationWillAuthenticateForPrintout";
inline constexpr const char* DisplayClientBillingNotification = "DisplayClientBillingNotification";

// Reply buffer of a request answered with a data reply.
inline constexpr std::size_t kDataReplyBufferSize = 327696;

class PelloraDaemonProxy {
public:
    enum State : int {
        kNotConnected = 0,
        kConnectedToDaemon = 1,
        kConnectedToServer = 2,  // the user's session with the server is open as well
    };

    // Once per program, on the thread of `runLoop` before it runs: ignores SIGPIPE and,
    // when that worked, lets SIGINT stop `runLoop` (with a newline on standard error).
    // Returns 0 or an errno value; later calls return the first call's result.
    static int initialize(platform::RunLoop& runLoop);

    // `runLoop` carries the listener connection (its pushes are handled and notified on
    // that loop's thread) and is stopped when the daemon closes the listener. Both must
    // outlive the proxy.
    explicit PelloraDaemonProxy(platform::RunLoop& runLoop,
                                NotificationCenter& center = NotificationCenter::defaultCenter());
    // Closes the listener connection (on the loop's thread while the loop runs
    // elsewhere), then the command connection, with a goodbye on each. Not from inside
    // the proxy's own notifications.
    ~PelloraDaemonProxy();
    PelloraDaemonProxy(const PelloraDaemonProxy&) = delete;
    PelloraDaemonProxy& operator=(const PelloraDaemonProxy&) = delete;

    // --- Connection ---------------------------------------------------------------
    // Opens the command and listener connections; 0, -1 when the command connection
    // cannot be opened, else the listener's error. Nothing to do when already connected.
    int connectToDaemon();
    // Sends the listen request on `connection` and makes it a listener on the run loop.
    int startListen(ConnectionState* connection);
    int state() const { return state_.load(); }
    void setDisconnected() { state_.store(kNotConnected); }

    // --- Requests -------------------------------------------------------------------
    // The daemon's reply (1: refused, root only), a connection error, or -1 when not connected.
    int writeConfiguration(const std::string& serverName, uint64_t serverPort, uint64_t listenerPort);
    int connectToPellora(const std::string& userName, const std::string& domain, const std::string& language,
                         uint32_t clientType);
    int authenticate(const std::string& userName, const std::string& domain, const std::string& password);
    int response(const std::string& userName, const std::string& domain, const std::string& password);
    // `apReq` none: no data. More than 4,096 bytes is refused (22) without sending.
    int authenticateKerberos(std::optional<std::span<const uint8_t>> apReq, uint32_t status);
    void logoutFromPellora();
    bool sendMessageResponse(const std::string& messageId, int32_t response, bool answerRequired);
    // True: spool the job; also when not connected (nothing is sent then). `rpcError`,
    // when given, receives the exchange's own error (0 when the daemon answered).
    bool printRequest(const std::string& spoolFileName, const std::string& documentName, const std::string& userName,
                      const std::string& queueID, const std::string& driverID, int* rpcError = nullptr);
    void printSpoolDone(const std::string& spoolFileName, uint32_t jobSize, uint16_t pages, uint64_t copies,
                        uint16_t paper, uint16_t duplex, uint8_t color, const std::string& userName,
                        const std::string& queueId, const std::string& driverID, const std::string& documentName,
                        int* rpcError = nullptr);
    void sendNOP();
    // The reply's 327,675 text bytes, or none.
    std::optional<std::string> search(const std::string& query);
    bool isClientBillingEnabled();
    std::optional<std::string> getActiveClientBilling();
    std::optional<std::string> attemptToSetBillingCode(const std::string& code, const std::string& ticketId,
                                                       const std::string& validTime, bool okOrCancel);
    // The reply's text up to its NUL, or none.
    std::optional<std::string> searchBillingCode(const std::string& text);
    void uploadDriver(const std::string& packagePath, const std::string& ppdFilePath, const std::string& username,
                      const std::optional<std::string>& version);
    // Each dictionary gives "manufacturer", "model" and "version".
    void uploadDriver(const std::string& packagePath, const std::vector<ValueDictionary>& ppdInfoArray,
                      const std::string& username);
    void uploadConfiguration(const std::string& configurationName, const std::string& printerName,
                             const std::string& model, const std::string& userName, const std::string& domain,
                             const std::string& ppdPath, const std::string& comment);
    int downloadDriver(const std::string& queueId, const std::string& printerName, const std::string& model);
    void openSelfService();
    void sendTestMessageRequest();
    bool debugInstall(const std::string& packagePath);
    bool debugPrint(const std::string& filePath, const std::string& ip, const std::string& port, uint32_t protocol);
    void goodbye();

    // --- Queue installation and notifications ----------------------------------------
    static std::string escapePrinterName(const std::string& name);
    // Program and arguments (no shell) that create the queue described by the user
    // information of PelloraNotificationDidInstallPrinterDriver.
    static std::vector<std::string> printerQueueInstallationArgumentArray(const ValueDictionary& userInfo);
    static std::string selfServiceURL();
    void sendPrinterInstallNotification(const std::string& printerId, const std::string& printerName,
                                        const std::string& ppdFilePath, const std::string& driverId, int32_t status);
    void sendPrinterUninstallNotification(const std::string& queueName);
    void sendDeamonConnectionIssueNotification();

    // The listener's packet callback; `context` is the proxy.
    static bool GotPacket(ConnectionState* connection, const PacketHeader* packet, void* context);

private:
    bool handlePush(const PacketHeader& packet);
    // One exchange on the command connection, under the request lock. Returns the RPC's
    // error, else the reply's result.
    int exchange(PacketHeader& request, int* rpcError = nullptr);
    // One exchange expecting a data reply; the reply buffer is returned on success.
    int exchangeData(PacketHeader& request, std::vector<uint8_t>& replyBuffer);
    // Runs fn on the run loop's thread when the loop is running elsewhere.
    void onLoopThread(const std::function<void()>& fn);
    // Closes the listener (on the loop's thread), then the command connection.
    void closeConnections();

    platform::RunLoop& runLoop_;
    NotificationCenter& center_;
    std::atomic<int> state_{kNotConnected};
    ConnectionPtr commandConn;   // guarded by requestLock
    ConnectionPtr listenerConn;  // changed only by the owner's thread; used on the loop's
    std::mutex requestLock;
};
