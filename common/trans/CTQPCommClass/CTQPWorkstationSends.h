// What the workstation sends to the print-management server: the operations
// that the daemon's server facade and the client library call, each on a
// connection of its own (or a kept conversation) to the object's host and port.
#pragma once

#include "common/trans/CTQPCommClass/CTQPCommCore.h"
#include "common/trans/CTQPCommClass/ClientExchangeTypes.h"
#include "common/trans/CTQPCommClass/DriverTypes.h"
#include "common/trans/CTQPCommClass/Inventory.h"
#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"
#include "common/trans/CTQPCommClass/PrintRequest.h"
#include "common/trans/CTQPCommClass/TqpBytes.h"
#include "common/trans/CTQPCommClass/TqpStatus.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trans {

struct ClientBillingCaption;
struct ClientMessage;
struct CRPrintJob;
struct CTQPBillingCodeBillingCode;
struct SetClientBillingCode;
struct SetClientBillingCodeReply;

class CTQPWorkstationSends : public virtual CTQPCommCore {
public:
    // ---- client session (commands 27, 64, 29) ----

    // 0 token read; 2 failure (no connection: token emptied; no reply: unchanged).
    int startClientSession(const std::wstring& userName, const std::wstring& domain, const std::wstring& text3,
                           const std::wstring& text4, const std::string& text5, unsigned int sessionId,
                           unsigned int value7, unsigned int value8, const std::string& text9, bool flag10,
                           unsigned int value11, unsigned int value12, const std::string& clientVersion,
                           const std::string& macAddress, std::string* token);
    // Version 3: with the client's address text.
    int startClientSession(const std::wstring& userName, const std::wstring& domain, const std::wstring& text3,
                           const std::wstring& text4, const std::string& text5, unsigned int sessionId,
                           unsigned int value7, unsigned int value8, const std::string& text9, bool flag10,
                           unsigned int value11, unsigned int value12, const std::string& clientVersion,
                           const std::string& macAddress, const std::string& clientAddress, std::string* token);
    // Version 1.
    int startClientSession1(const std::wstring& userName, const std::wstring& domain, const std::wstring& text3,
                            const std::wstring& text4, const std::string& text5, unsigned int sessionId,
                            unsigned int value7, unsigned int value8, const std::string& text9, bool flag10,
                            unsigned int value11, unsigned int value12, const std::string& clientVersion,
                            const std::string& macAddress, std::string* token);
    // 0 valid; 1 not valid or no answer; 2 failure.
    int refreshClientSession(const std::string& token);
    // Send only: 0 sent; 2 no connection.
    int performClientMenuItem(unsigned int item, const std::string& text);

    // ---- log-in, billing and client messages ----
    // (log-in and Kerberos data: commands 58, 56, 57, 36, 42, 61; client
    // billing: 46 to 50; client messages: commands 30, 31, 33.) Each
    // client method opens its own connection; none reports status texts.

    // Command 58: 0 the key was received (replacing *key), 2 failure.
    int getPTPublicKey(TqpBytes* key);
    // Command 56: user name, domain and password encrypted with `key` (a
    // 2,048-bit DER RSA key) before anything is connected. 0 reply read, 2
    // failure (also for a key that does not encrypt or a text too long for one
    // block: 122 UTF-16 units at most).
    int sendPTAuthentication(char flag, const std::string& token, const std::wstring& userName,
                             const std::wstring& domain, const std::wstring& password, const TqpBytes& key,
                             std::wstring* text, ClientLoginResult* result);
    // Command 57: 0 reply read, 2 failure (*result false).
    int sendUnauthenticationRequest(const std::string& token, bool* result);
    // Command 36, send only: 0 sent; 1 empty token (nothing connected) or no
    // connection; 2 failure. No block travels for length 0.
    int sendKerberosData(const std::string& token, const unsigned char* apReq, unsigned int length,
                         KerbStat status);
    // The result record of command 36 on the kept connection, which is then
    // released: 0 read; 2 none (*result false, *text "Error reading reply from server ").
    int getKerberosDataResult(std::wstring* text, bool* result);
    // Command 42: 0 reply read, 1 no connection, 2 no reply record; a reply
    // that ends early throws to the caller.
    int requestTokenKerbData(std::string* first, std::string* second);
    // Command 61: the three wide texts encrypted with `key` (two bytes per
    // character). 0 reply read, 2 failure.
    int sendPinReply(const std::string& first, const std::string& second, const std::wstring& wide1,
                     const std::wstring& wide2, const std::wstring& wide3, const TqpBytes& key, char value,
                     char* answer, std::wstring* text);
    // Appends `text` as UTF-16 little-endian (pairs above U+FFFF), no mark and
    // no terminator: the plaintext of a credential.
    static void wstr2ustr(TqpBytes& out, const std::wstring& text);

    // Client billing, workstation half: 0 reply read (48: sent), 2 failure.
    int cbGetCaption(const std::string& token, ClientBillingCaption& caption);
    int cbSetBillingCode(const SetClientBillingCode& request, SetClientBillingCodeReply& reply);
    int cbSendCancelOrOk(const std::string& token, const std::string& ticketId, bool confirmed);
    // Appends the codes found; 1 for a null vector (nothing sent); 2 when a
    // code is missing or more than kMaxBillingCodes are announced (the codes
    // read so far stay appended).
    int cbSearchBillingCode(const std::string& token, bool flag, const std::wstring& searchText,
                            unsigned int maximum, std::vector<CTQPBillingCodeBillingCode>* codes);
    int cbActive(const std::string& token, char* active, std::wstring* text, bool* flag);

    // Command 30: the messages in the order received; `code` 0 when all
    // announced arrived, else 2. A message that ends early throws to the caller.
    std::vector<ClientMessage> getClientMessage(const std::string& token, returnValues& code) const;
    // Command 31, send only (the message id travels before the token): 0 sent, 2 failure.
    int sendClientMessageResult(const std::string& token, std::string messageId, int result);
    // Command 33: 0 reply read, 2 failure; a reply that ends early throws to the caller.
    int getSimpleClientAction(std::string first, std::string second, std::string* text1, uint16_t* value1,
                              std::string* text2, uint16_t* value2);
    // The hand-over target a pushed command 23 would set (its flag untouched);
    // the result goes to the server address of the last command 24. Sends nothing; 0.
    int setSimpleClientHandOverTransfer(const std::string& ticketId, const std::string& handOverPointHost,
                                        unsigned short handOverPointPort, unsigned short resultPort);

    // ---- print request and spool done (commands 1, 2) ----

    // The workstation's request of `version` (it speaks 1, 3, 5, 6, 7, 10 and 11):
    // the fields of `request` that version carries, with field 21 the object's
    // flag byte (request.field21 and request.version are not read). Versions 10
    // and 11 report through `callback`, older ones report nothing; version 1
    // binds to the local address and tries a second connect 50 ms after a failed
    // first. 0 reply read (result and ticket id stored), 2 otherwise (no
    // connection: result 0 and an empty ticket id).
    int sendPrintRequest(const PrintRequest& request, uint16_t version, std::string& ticketId, short& result,
                         const StatusCallback& callback = {});

    // Version 4, the workstation's: reads only the result. 0 reply read, 2 otherwise.
    int sendPrintSpoolDone(const std::string& ticketId, unsigned short pages, unsigned int jobSize,
                           unsigned short paper, unsigned char duplex, unsigned char colour, char handoverPreference,
                           short field8, const std::string& field9, short& result, const StatusCallback& callback);
    // Version 4, extended: also the five further reply fields.
    int sendPrintSpoolDone(const std::string& ticketId, unsigned short pages, unsigned int jobSize,
                           unsigned short paper, unsigned char duplex, unsigned char colour, char handoverPreference,
                           short field8, const std::string& field9, short& result, std::string& reply2,
                           int& reply3, std::string& reply4, std::wstring& reply5, int& reply6,
                           const StatusCallback& callback);
    // Version 1: bound to the local address, a second connect 50 ms after a failed first.
    int sendPrintSpoolDone(const std::string& ticketId, unsigned short pages, unsigned int jobSize,
                           unsigned short paper, unsigned char duplex, unsigned char colour, short& result);

    // Send only, no texts: 0 sent; 2 no connection or a failed send.
    int sendPrintingCommenced(const std::string& ticketId, SendJobResult result);
    int sendPrintingFinished(const std::string& ticketId, unsigned short value, SendJobResult result);
    // 0 sent, 1 no connection, 2 a failed send or an exception.
    int sendHeartBeat(const std::string& ticketId, unsigned int value, short value2);

    // ---- print logs (command 14) ----

    // Queues a copy of `job`; 0, or 2 when it cannot be made (nothing queued).
    int addPrintLog(const CRPrintJob& job);
    // Uploads the queue, at most kMaxPrintLogsPerUpload records per connection.
    // 0 all sent (an empty queue makes no connection); 2 when a connection or a
    // send failed: the records not yet sent stay queued.
    int sendPrintLogs();

    // Command 59: `status` is true unless a reply says otherwise. 0 reply
    // read, 2 otherwise.
    int checkTicketStatus(const std::string& ticketId, bool& status);

    // Inventory (command 15, version 3): createInventory empties the printer
    // list and keeps the header; sendInventory sends header and printers, each
    // acknowledged. 0 sent; 2 no connection, a missing acknowledgement or more
    // than kMaxInventoryPrinters printers (then nothing is sent).
    int createInventory(const std::wstring& text1, const std::wstring& text2, const std::wstring& text3,
                        short kept, unsigned int number1, unsigned int number2, unsigned short short1,
                        unsigned short short2, unsigned short short3, const std::wstring& text4,
                        unsigned char flag);
    int addInventoryPrinter(const CTQPInventoryItem& printer);
    int sendInventory();
    // Commands 53, 21, 22 (send only) and 13, 20 (request and reply): 0 sent
    // or answered, 2 no connection, no answer record or an exception.
    int sendInventoryPrintJob(const COInventoryPrintJob& job);
    int migrateLocalPrinter(const std::string& text1, const std::wstring& wide1, const std::wstring& wide2,
                            const std::wstring& wide3, const std::wstring& wide4, const std::wstring& wide5,
                            const std::string& text7, const std::wstring& wide6, const std::string& text9,
                            std::string& answerText, MigrateLocalPrinter& answer, bool flag);
    int migratePrinter(const std::wstring& text1, const std::wstring& text2, const std::wstring& text3, short value,
                       unsigned int number1, unsigned int number2, unsigned short short1, unsigned short short2,
                       unsigned short short3, const std::wstring& text4, unsigned char flag,
                       const CTQPInventoryItem& printer, MigratePrinter& answer, std::string& answerText1,
                       std::string& answerText2);
    int migratePrinterSendResult(const std::string& text, MigratePrinterResult result);
    int sendPrinterAction(const std::string& text1, PrinterAction action, const std::string& text2,
                          const std::wstring& wide1, const std::wstring& wide2, const std::wstring& wide3);
    // Driver distribution points are not served: always 2, nothing sent or
    // written.
    int drhCheckDriverOnDistributionPoint(const std::string& host, unsigned short port, const std::string& driverId,
                                          bool* present);
    int drhSendDriverToDistributionPoint(const std::string& text1, const std::string& text2,
                                         const std::string& host, unsigned short port, const std::string& text3);
    int drhGetDriverToDistributionPointResult(std::string* text1, std::string* text2, char* result);

    // ---- driver packages, installation, regions and search (6-10, 16, 17, 62) ----

    // Command 7: the two calls below only store; the upload sends the package
    // record, one batch per pair and the file. 0 sent (send failures
    // included), 2 no connection.
    int sendDriverPackageFileName(const std::wstring& path, const std::wstring& name1, const std::wstring& name2,
                                  const std::wstring& name3, const std::wstring& name4, DriverOS driverOS,
                                  short formatMajor, short formatMinor);
    int sendDriverPackageAddBrandModel(const std::wstring& brand, const std::wstring& model);
    int sendDriverPackageUploadFile();
    // Throws std::runtime_error "Failed to upload driver package" unless the upload gave 0.
    int uploadDriver(const DriverPackage& package);
    uint32_t getBytesTransferred() const;
    // Command 10 and its data block (none for length 0): 0 connected, 2 not.
    int sendConfigData(const uint8_t* data, int field1, int field2, int length, const std::wstring& field3,
                       const std::wstring& field4, const std::wstring& field5, const std::wstring& field6,
                       const std::string& field7, const std::wstring& field8, unsigned int field9,
                       unsigned int field10, unsigned short field11, const std::wstring& field12,
                       DriverOS driverOS);
    // Command 6: the file, then the server's text goes to standard output.
    int sendConfigFile(const std::wstring& path, const std::wstring& text2, const std::wstring& text3);

    // Installation conversation (command 8 on a kept connection, then 9).
    // 0 an answer arrived (answer 0 closes the conversation), 1 no connection
    // or no answer, 2 an exception.
    int requestPrinterInstall(const std::wstring& printerName, const std::string& queueId, short field3,
                              unsigned int osMajor, unsigned int osMinor, unsigned short field6,
                              unsigned short field7, unsigned short field8, const std::wstring& language,
                              unsigned char field10, const std::string& clientVersion, DriverOS driverOS,
                              short formatMajor, short formatMinor, InstallRequestAnswer& answer);
    // Steps 2 to 4: 2 without an open conversation, a record or on an exception.
    int getPrinterInstallData(std::wstring& field2, std::wstring& field3, std::wstring& field4,
                              std::string& field5, std::wstring& field6, std::string& field7,
                              std::string& field1, std::string& field8, std::string& field9, int& field10,
                              InstallQueueType& field11);
    int getPrinterInstallData(std::wstring& field2, std::wstring& field3, std::wstring& field4,
                              std::string& field5, std::wstring& field6, std::string& field7,
                              std::string& field1, std::string& field8, std::string& field9, int& field10,
                              InstallQueueType& field11, std::wstring& field12, int& field13);
    int sendPrinterInstallDataResult(short flag, char status, const std::string& text);
    // The package file goes into `folder`; the data block (when `buffer` is
    // given) into *buffer. A failed announced transfer gives 2 and length 0.
    // A package name that is not one safe component refuses the step (2): its
    // transfer and data block are read away, nothing is stored. The file and
    // the block together take at most the limit below.
    int getPrinterInstallFiles(std::string& field2, const std::wstring& folder, std::wstring& fileName,
                               std::string& field1, std::unique_ptr<uint8_t[]>* buffer, int& length,
                               short& field4, short& field3, char& configMajor, char& configMinor,
                               char& packageMajor, char& packageMinor);
    void setInstallFilesLimit(uint64_t bytes);
    int getRAW();
    int sendPrinterInstallResult(const std::string& reference, InstallResult result);

    // Commands 62, 17, 16. Results and regions are handed out last first.
    int SearchRegion(unsigned int field1, unsigned short field2, const std::wstring& path,
                     std::vector<CTQPRegionList>& regions, std::vector<int>& ids);
    int performSearch(int& count, const std::wstring& user, const std::wstring& domain, int maximum,
                      unsigned int regionId, const std::wstring& name, const std::wstring& location,
                      const std::wstring& comment, const std::wstring& model, unsigned short paper,
                      DuplexType duplex, ColorType colour, Quota quota, bool flag);
    int getSearchResult(int& position, unsigned int& id, std::string& idText, std::wstring& name,
                        std::wstring& location, std::wstring& comment, std::wstring& model, unsigned short& paper,
                        DuplexType& duplex, ColorType& colour, Quota& quota, PoolType& poolType, bool& flag,
                        short& status);
    int getRegions(short& count, unsigned int field2, short field3);
    bool getNextRegion(unsigned int& regionId, unsigned int& second, std::wstring& name);

protected:
    CTQPWorkstationSends() = default;

private:
    // Inventory between createInventory and sendInventory.
    InventoryHeader m_inventoryHeader;
    std::vector<std::unique_ptr<CTQPInventoryItem>> m_inventoryItems;
};

} // namespace trans
