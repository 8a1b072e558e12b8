// The daemon's driver requests to the print-management server: queue search by
// region, package and configuration uploads, and the installation conversation.
// Like every server request, each call builds one operation object for the given
// address and port and keeps nothing.
#pragma once

#include "common/trans/CTQPCommClass/DriverTypes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Capacity of the daemon's search answer.
inline constexpr size_t kSearchCapacity = 262140;
// Most results one search asks for.
inline constexpr int kSearchMaximum = 20000;

// One property-list <dict> fragment of a found queue; the id is XML-escaped and
// "]]>" inside a text is split across two CDATA sections.
std::string SearchResultFragment(const trans::SearchPrinter& printer);

// Searches with `query` in the criterion of `queryType` (0 name, 1 model, 2
// location, 3 comment) and appends one fragment per result to `out`, last found
// first, stopping before a fragment that would pass `capacity`. Always 0.
int search(const std::string& server, uint16_t port, const std::wstring& user, const std::wstring& domain,
           const std::wstring& query, std::string& out, size_t capacity, int queryType);

// The search itself. With a region search path (the configured one in the first
// form) the first region found becomes the region criterion; a path that matches
// no region gives no output and no search. Always 0.
int performSearch(std::string& out, size_t capacity, const std::string& server, uint16_t port, int& count,
                  const std::wstring& user, const std::wstring& domain, int maximum, unsigned int region,
                  const std::wstring& name, const std::wstring& location, const std::wstring& comment,
                  const std::wstring& model, unsigned short paper, trans::DuplexType duplex,
                  trans::ColorType colour, trans::Quota quota, bool flag);
int performSearchWithRegionPath(const std::string& regionPath, std::string& out, size_t capacity,
                                const std::string& server, uint16_t port, int& count, const std::wstring& user,
                                const std::wstring& domain, int maximum, unsigned int region,
                                const std::wstring& name, const std::wstring& location,
                                const std::wstring& comment, const std::wstring& model, unsigned short paper,
                                trans::DuplexType duplex, trans::ColorType colour, trans::Quota quota, bool flag);

// Uploads a driver package (command 7) with one pair per brand (a shorter model list
// repeats its last model). 2 when the package cannot be opened (nothing is
// sent) or there is no connection, else 0.
int sendDriverPackageUploadFile(const std::string& server, uint16_t port, const std::string& packagePath,
                                const std::wstring& name1, const std::wstring& user, const std::wstring& domain,
                                const std::vector<std::wstring>& versions, const std::vector<std::wstring>& brands,
                                const std::vector<std::wstring>& models, short formatMajor, short formatMinor);
// A package of one printer description: its Manufacturer, ModelName and (without
// `version`) FileVersion. 1 when the description cannot be opened (nothing sent).
int uploadDriverSinglePPD(const std::string& server, uint16_t port, const std::string& packagePath,
                          const std::string& ppdPath, const std::wstring& user, const std::wstring& domain,
                          const std::wstring* version);
// A package of several: `ppdInfo` holds records split by 0x1F, each of
// manufacturer, model and version split by 0x1E.
int uploadDriverMultiplePPD(const std::string& server, uint16_t port, const std::string& packagePath,
                            const std::wstring& user, const std::wstring& domain, const std::string& ppdInfo);

// Uploads a queue's configuration data (command 10) with the daemon's fixed values.
void sendConfigData2(const std::string& server, uint16_t port, const std::wstring& comment,
                     const std::string& configName, const std::string& printerName, const std::string& model,
                     const std::string& user, const std::string& domain, const uint8_t* data, int length,
                     unsigned int osMajor, unsigned int osMinor);

// What an installation conversation brought.
struct InstallConversation {
    trans::InstallRequestAnswer answer = trans::InstallRequestRefused;
    std::string configText;      // install files, first text
    std::string packageFile;     // the received package's path ("" when none came)
    std::string printerName;     // install data, UTF-8
    std::string model;           // install data, UTF-8
    std::string reference;       // sent back with command 9
    std::string address;
    std::string port;            // printed in decimal
    std::string driverId;        // install files, second text
    InstallQueueType queueType = InstallQueueTypeDefault;
    short installMethod = 0;
    char configMajor = 0, configMinor = 0, packageMajor = 0, packageMinor = 0;
    std::unique_ptr<uint8_t[]> data; // the configuration data (the printer description)
    int length = 0;
};

// The four steps on one kept connection; the package goes into `folder`. 0 all
// steps done, else the failing step's result (1 no contact at step 1, 2 later).
int requestPrinterInstall2(const std::string& server, uint16_t port, const std::string& printerName,
                           const std::string& queueId, unsigned int osMajor, unsigned int osMinor,
                           const std::string& heldDriverId, const std::string& folder, InstallConversation& out);

// Tells the server how an installation went (command 9), with the reference the
// conversation brought; fails silently (2) when the server is down.
int sendPrinterInstallResult(const std::string& server, uint16_t port, const std::string& reference,
                             trans::InstallResult result);
