// The daemon's driver requests to the print-management server: queue search by
// region, package and configuration uploads, and the installation conversation.
// Like every server request, each call builds one operation object for the given
// address and port and keeps nothing.
#pragma once

#include "pellorad/pellorad/ServerFacade/InstallRequest.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeUploads.h"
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

// A queue search: who searches, the most results to ask for and the criteria (name,
// location, comment, model, paper, duplex, colour, quota and flag of the record).
struct QueueSearch {
    std::wstring user;
    std::wstring domain;
    int maximum = kSearchMaximum;
    trans::SearchPrinter criteria;
};

// The search itself. With a region search path (the configured one in the first
// form) the first region found becomes the region criterion; a path that matches
// no region gives no output and no search. Always 0.
int performSearch(std::string& out, size_t capacity, const std::string& server, uint16_t port, int& count,
                  const QueueSearch& query);
int performSearchWithRegionPath(const std::string& regionPath, std::string& out, size_t capacity,
                                const std::string& server, uint16_t port, int& count, const QueueSearch& query);
// The same with the criteria one by one; `region` is not used (the region search path
// decides the region criterion).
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

// Uploads a queue's configuration data (command 10): the upload's comment, names,
// model, user, domain, bytes and OS version, with the values every upload of this
// workstation sends alike (fields 1, 2 and 11, the language, the driver OS) set here.
void sendConfigData2(const std::string& server, uint16_t port, ConfigDataUpload upload);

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

// The four steps on one kept connection for the request's printer name and queue id,
// sending back its held driver id; the package goes into `folder`. 0 all steps done,
// else the failing step's result (1 no contact at step 1, 2 later).
int requestPrinterInstall2(const std::string& server, uint16_t port, const InstallRequest& request,
                           unsigned int osMajor, unsigned int osMinor, const std::string& folder,
                           InstallConversation& out);

// Tells the server how an installation went (command 9), with the reference the
// conversation brought; fails silently (2) when the server is down.
int sendPrinterInstallResult(const std::string& server, uint16_t port, const std::string& reference,
                             trans::InstallResult result);
