// The proxy's connection pair, its class set-up, queue installation helpers and the
// notifications it posts itself. Requests: DaemonRequests.cpp; pushes: DaemonPushes.cpp.
#include "Common/Client/PelloraDaemonProxy.h"

#include "Common/Client/LocalizedStrings.h"
#include "Common/Configuration.h"
#include "Common/DeviceUri.h"
#include "Common/Log.h"
#include "Common/ManagedQueueCommand.h"
#include "Common/SystemInfo.h"
#include "Common/SignalRouting.h"
#include "Platform/RunLoop.h"
#include "Common/LocalPackets.h"

#include <csignal>
#include <cstdio>
#include <mutex>

namespace {

void SIGINTRunLoopCallback(const siginfo_t*, void* context)
{
    // The context is the run loop that initialize registered along with this callback.
    static_cast<platform::RunLoop*>(context)->stop();
    std::fputc('\n', stderr);
}

} // namespace

// Sets up signal handling once per process. Later calls return the first result and ignore their
// runLoop, so the loop of the first call is the one SIGINT stops, and it must live as long as
// signals can arrive.
int PelloraDaemonProxy::initialize(platform::RunLoop& runLoop)
{
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [&runLoop] {
        // With SIGPIPE ignored, writing to a connection the daemon has closed returns an error
        // instead of ending the process.
        result = IgnoreSIGPIPE();
        if (result == 0) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            result = InstallSignalToSocket(&set, runLoop, SIGINTRunLoopCallback, &runLoop);
        }
    });
    return result;
}

PelloraDaemonProxy::PelloraDaemonProxy(platform::RunLoop& runLoop, NotificationCenter& center)
    : runLoop_(runLoop), center_(center)
{
}

PelloraDaemonProxy::~PelloraDaemonProxy()
{
    // The listener was registered with this object as its context, so it must be closed before the
    // members go away.
    closeConnections();
}

void PelloraDaemonProxy::onLoopThread(const std::function<void()>& fn)
{
    // Runs fn directly when already on the loop's thread, where waiting for the loop would block
    // forever, and when the loop is stopped or does not accept the call. In each case fn is
    // finished on return, so callers may capture locals by reference.
    if (runLoop_.isLoopThread() || runLoop_.stopped() || !runLoop_.invokeAndWait(fn))
        fn();
}

void PelloraDaemonProxy::closeConnections()
{
    // Taking the connection out under the lock waits for a running request to end, since exchange
    // holds the same lock. It is then closed without the lock.
    ConnectionPtr command;
    {
        std::lock_guard lock(requestLock);
        command = std::move(commandConn);
    }
    // The listener is watched by the run loop: it is closed there. No lock is held
    // meanwhile, so an observer running on the loop may still make requests.
    if (listenerConn)
        onLoopThread([this] { listenerConn.reset(); });
    command.reset();
}

// Opens the pair of connections, one for requests and one for pushes. They stay in locals until
// every step has worked, so a failed attempt leaves no half-open pair in the members.
int PelloraDaemonProxy::connectToDaemon()
{
    if (state_.load() != kNotConnected)
        return 0;

    // Whatever an earlier attempt or a broken session left behind starts afresh.
    closeConnections();

    ConnectionPtr command;
    ConnectionPtr listener;
    // Any error from the first open is reported as -1, while the later steps keep their own codes.
    int err = ConnectionOpen(command) != 0 ? -1 : 0;
    if (err == 0)
        err = ConnectionOpen(listener);
    if (err == 0)
        err = startListen(listener.get());
    if (err == 0) {
        {
            std::lock_guard lock(requestLock);
            commandConn = std::move(command);
        }
        listenerConn = std::move(listener);
        // Set last, so that a request which sees the new state finds commandConn in place.
        state_.store(kConnectedToDaemon);
        Log(kLogNotice, "Connected successfully to the Pellora Daemon");
        return 0;
    }

    Log(kLogError, "Could not open interprocess communication channel to the pellora daemon.");
    // A set fSockCF means the listener has been tied to the run loop, so it is closed on the
    // loop's thread; the reset after this then finds nothing left to do.
    if (listener && listener->fSockCF != nullptr)
        onLoopThread([&listener] { listener.reset(); });
    listener.reset();
    command.reset();
    sendDeamonConnectionIssueNotification();
    return err;
}

int PelloraDaemonProxy::startListen(ConnectionState* connection)
{
    PacketListen listen {};
    InitPacketHeader(&listen.fHeader, kPacketTypeListen, kPacketListenSize, true);
    listen.fSessionID = SessionId();
    PacketReply reply {};
    // Uses the given connection directly rather than exchange, which would send on commandConn.
    // The listener is still local to connectToDaemon here, so no lock is needed.
    const int rpcErr = ConnectionRPC(connection, &listen.fHeader, &reply.fHeader, sizeof reply);
    if (rpcErr != 0)
        return rpcErr;
    if (reply.fResult != 0)
        return reply.fResult;
    int err = EINVAL;
    // Registered only after the daemon has accepted the listen request. Capturing err by reference
    // works because onLoopThread returns after the call has run.
    onLoopThread([&] { err = ConnectionRegisterListener(connection, runLoop_, &PelloraDaemonProxy::GotPacket, this); });
    return err;
}

std::string PelloraDaemonProxy::escapePrinterName(const std::string& name)
{
    return ManagedQueueName(name);
}

// Builds the full command line, program first, from a notification's user information. Missing
// keys become empty texts, so the result has the same form but may hold empty values.
std::vector<std::string> PelloraDaemonProxy::printerQueueInstallationArgumentArray(const ValueDictionary& userInfo)
{
    const std::string printerName = DictionaryText(userInfo, "printerName").value_or("");
    const std::string queueId = DictionaryText(userInfo, "printerId").value_or("");
    const std::string driverId = DictionaryText(userInfo, "driverId").value_or("");
    const std::string ppdFilePath = DictionaryText(userInfo, "ppdFilePath").value_or("");

    const std::string deviceUri =
        DeviceUriText({PelloraServerIp().value_or(""), std::to_string(PelloraServerPort()), queueId, driverId});

    std::vector<std::string> arguments{kLpadminProgram};
    // The queue gets two names: the escaped one, and printerName as it was given.
    for (std::string& argument :
         ManagedQueueCreationArguments({escapePrinterName(printerName), printerName, deviceUri, ppdFilePath}))
        arguments.push_back(std::move(argument));
    return arguments;
}

std::string PelloraDaemonProxy::selfServiceURL()
{
    return "http://" + PelloraServerIp().value_or("") + "/pellora/selfservice";
}

void PelloraDaemonProxy::sendPrinterInstallNotification(const std::string& printerId, const std::string& printerName,
                                                        const std::string& ppdFilePath, const std::string& driverId,
                                                        int32_t status)
{
    center_.post(PelloraNotificationDidInstallPrinterDriver, std::nullopt,
                 ValueDictionary {
                     {"printerId", printerId},
                     {"printerName", printerName},
                     {"ppdFilePath", ppdFilePath},
                     {"driverId", driverId},
                     {"status", static_cast<std::int64_t>(status)},
                 });
}

void PelloraDaemonProxy::sendPrinterUninstallNotification(const std::string& queueName)
{
    std::string text = Localized("Queue %@ has been removed.");
    // Filled in after the lookup, because the table's key contains the placeholder. For a queue
    // "Lab1" the English text becomes "Queue Lab1 has been removed."; a translation without "%@"
    // is shown unchanged.
    if (const auto at = text.find("%@"); at != std::string::npos)
        text.replace(at, 2, queueName);
    center_.post(DisplayPelloraNotification, PlistValue(text));
}

void PelloraDaemonProxy::sendDeamonConnectionIssueNotification()
{
    center_.post(DisplayPelloraNotification, PlistValue(Localized("Could not Connect to the Pellora Daemon")));
}
