/*
 * Requests to the print-management server go out through CTQPCommClass objects that live for one
 * call, so nothing is carried over from one call to the next. The search entry points all end in
 * the QueueSearch form of performSearchWithRegionPath, which settles a region, runs the search and
 * turns each record into a property-list fragment. The two printer-description uploads reduce
 * their input to brand, model and version lists for sendDriverPackageUploadFile. An installation
 * is a fixed order of steps on one object; its outcome is reported by a separate call that needs
 * the reference obtained there.
 */
#include "pellorad/pellorad/ServerFacade/ServerFacadeDrivers.h"

#include "Common/Configuration.h"
#include "Common/PrinterDescriptions.h"
#include "pellorad/pellorad/ServerFacade/DataReply.h"
#include "pellorad/pellorad/Localization/LocalizedMessages.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeUploads.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

// A CDATA section cannot hold "]]>": close it between "]]" and ">".
std::string cdata(const std::wstring& text)
{
    // For the text a]]>b the find returns 1, so a]] is copied, the section is closed and reopened,
    // and at becomes 3, where >b is still to be copied.
    std::string utf8 = W2UTF8(text.c_str());
    std::string out = "<![CDATA[";
    for (size_t at = 0;;) {
        const size_t end = utf8.find("]]>", at);
        if (end == std::string::npos) {
            out.append(utf8, at, std::string::npos);
            break;
        }
        out.append(utf8, at, end + 2 - at);
        out += "]]><![CDATA[";
        // Continuing at the > keeps that character in the new section, and since both brackets are
        // already consumed the same match cannot come up again.
        at = end + 2;
    }
    return out + "]]>";
}

// Yields one part more than there are separators and keeps empty parts, so positions stay
// meaningful: two adjacent separators between a and b give a, an empty part and b. An empty text
// gives one empty part, so the result is never an empty vector.
std::vector<std::wstring> splitWide(const std::string& text, char separator)
{
    std::vector<std::wstring> parts;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find(separator, at);
        parts.push_back(A2W(text.substr(at, end == std::string::npos ? std::string::npos : end - at).c_str()));
        if (end == std::string::npos)
            return parts;
        at = end + 1;
    }
}

// What an installation may write into `folder`: the configured maximum, and never
// so much that its file system keeps less than 5 % free.
uint64_t InstallAllowance(const std::string& folder)
{
    // The configured limit is widened to 64 bits so that std::min below compares two values of the
    // same type.
    const uint64_t configured = static_cast<uint64_t>(InstallMaxBytes());
    struct statvfs fs {};
    // A folder whose file system cannot be queried gets an allowance of 0 instead of the
    // configured maximum.
    if (::statvfs(folder.c_str(), &fs) != 0)
        return 0;
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize. The cast
    // comes before the multiplication so that the product is formed in 64 bits.
    const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    // A twentieth of the total size is held back. With 100 GB in total and 8 GB available, 5 GB is
    // kept and 3 GB may be written.
    const uint64_t kept = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize / 20;
    // The comparison guards the unsigned subtraction: with 4 GB available and 5 GB to keep, the
    // difference would wrap to a huge number instead of giving 0.
    return std::min(configured, available > kept ? available - kept : 0);
}

} // namespace

// The wide texts go through cdata, while the id is already a narrow string and goes through
// XmlEscape. The result is a complete element, which lets the search loop measure it against the
// capacity and take it or leave it as a whole.
std::string SearchResultFragment(const trans::SearchPrinter& p)
{
    std::string out = "<dict>\n<key>status</key>\n<integer>" + std::to_string(p.status) +
        "</integer>\n<key>paper</key>\n<integer>" + std::to_string(p.paper) +
        "</integer>\n<key>duplex</key>\n<integer>" + std::to_string(static_cast<unsigned>(p.duplex)) +
        "</integer>\n<key>color</key>\n<integer>" + std::to_string(static_cast<unsigned>(p.colour)) +
        "</integer>\n<key>model</key>\n<string>" + cdata(p.model) + "</string>\n<key>comment</key><string>" +
        cdata(p.comment) + "</string><key>id</key>\n<string>" + XmlEscape(p.idText) +
        "</string>\n<key>name</key>\n<string>" + cdata(p.name) + "</string>\n<key>location</key>\n<string>" +
        cdata(p.location) + "</string>\n</dict>\n";
    return out;
}

namespace {

// The texts arrive in the order name, location, comment, model. They share one type, so a swapped
// pair at a call compiles and silently searches the wrong field.
QueueSearch SearchOf(const std::wstring& user, const std::wstring& domain, int maximum, const std::wstring& name,
                     const std::wstring& location, const std::wstring& comment, const std::wstring& model,
                     unsigned short paper, trans::DuplexType duplex, trans::ColorType colour, trans::Quota quota,
                     bool flag)
{
    QueueSearch query;
    query.user = user;
    query.domain = domain;
    query.maximum = maximum;
    query.criteria.name = name;
    query.criteria.location = location;
    query.criteria.comment = comment;
    query.criteria.model = model;
    query.criteria.paper = paper;
    query.criteria.duplex = duplex;
    query.criteria.colour = colour;
    query.criteria.quota = quota;
    query.criteria.flag = flag;
    return query;
}

} // namespace

int search(const std::string& server, uint16_t port, const std::wstring& user, const std::wstring& domain,
           const std::wstring& query, std::string& out, size_t capacity, int queryType)
{
    // The maximum keeps its default of kSearchMaximum, and criteria not set here keep the defaults
    // of the record.
    QueueSearch search;
    search.user = user;
    search.domain = domain;
    search.criteria.flag = true;
    // Name, model, location, comment.
    std::wstring* const slots[] = {&search.criteria.name, &search.criteria.model, &search.criteria.location,
                                   &search.criteria.comment};
    // The range check protects the array index. Type 2 writes the location, for example, while
    // type 4 or -1 sets no text criterion and the search still runs.
    if (queryType >= 0 && queryType < 4)
        *slots[queryType] = query;
    // The count is needed for the call but is not passed on; callers of this form see just the
    // fragments.
    int count = 0;
    return performSearch(out, capacity, server, port, count, search);
}

int performSearch(std::string& out, size_t capacity, const std::string& server, uint16_t port, int& count,
                  const QueueSearch& query)
{
    return performSearchWithRegionPath(RegionSearchPath(), out, capacity, server, port, count, query);
}

int performSearch(std::string& out, size_t capacity, const std::string& server, uint16_t port, int& count,
                  const std::wstring& user, const std::wstring& domain, int maximum, unsigned int,
                  const std::wstring& name, const std::wstring& location, const std::wstring& comment,
                  const std::wstring& model, unsigned short paper, trans::DuplexType duplex,
                  trans::ColorType colour, trans::Quota quota, bool flag)
{
    return performSearch(out, capacity, server, port, count,
                         SearchOf(user, domain, maximum, name, location, comment, model, paper, duplex, colour,
                                  quota, flag));
}

int performSearchWithRegionPath(const std::string& regionPath, std::string& out, size_t capacity,
                                const std::string& server, uint16_t port, int& count, const std::wstring& user,
                                const std::wstring& domain, int maximum, unsigned int,
                                const std::wstring& name, const std::wstring& location,
                                const std::wstring& comment, const std::wstring& model, unsigned short paper,
                                trans::DuplexType duplex, trans::ColorType colour, trans::Quota quota, bool flag)
{
    // The loose arguments are packed into a QueueSearch so that both forms share one
    // implementation.
    return performSearchWithRegionPath(regionPath, out, capacity, server, port, count,
                                       SearchOf(user, domain, maximum, name, location, comment, model, paper,
                                                duplex, colour, quota, flag));
}

int performSearchWithRegionPath(const std::string& regionPath, std::string& out, size_t capacity,
                                const std::string& server, uint16_t port, int& count, const QueueSearch& query)
{
    // Cleared first so that the early return for an unmatched region reports 0 and not the
    // caller's old value.
    count = 0;
    unsigned int region = 0;
    // An empty path skips the lookup and searches with region 0. The lookup object lives only in
    // this block and is destroyed before the searcher is created.
    if (!regionPath.empty()) {
        trans::CTQPCommClass regions(server, port);
        std::vector<trans::CTQPRegionList> found;
        std::vector<int> ids;
        regions.SearchRegion(0, 1, A2W(regionPath.c_str()), found, ids);
        // Going on with region 0 here would run the same search as an empty path, so a path
        // without a match ends the call instead.
        if (found.empty())
            return 0;
        region = static_cast<unsigned int>(found.front().regionId);
    }
    const trans::SearchPrinter& c = query.criteria;
    trans::CTQPCommClass searcher(server, port);
    // The count is settled here and the loop below does not adjust it, so it can differ from the
    // number of fragments written when the capacity ends the output.
    searcher.performSearch(count, query.user, query.domain, query.maximum, region, c.name, c.location, c.comment,
                           c.model, c.paper, c.duplex, c.colour, c.quota, c.flag);
    // Each pass fetches one record; any return value other than 1 means there is none left to
    // take. Position, id and found are received but play no part in ending the loop.
    for (;;) {
        // A new record for each pass keeps fields of the previous result from showing up in the
        // next.
        trans::SearchPrinter p;
        int position = 0;
        unsigned int id = 0;
        bool found = false;
        short status = 0;
        if (searcher.getSearchResult(position, id, p.idText, p.name, p.location, p.comment, p.model, p.paper,
                                     p.duplex, p.colour, p.quota, p.poolType, found, status) != 1)
            break;
        p.status = static_cast<uint8_t>(status);
        // The check counts whatever out held on entry, since fragments are appended. With a
        // capacity of 1000 and 900 bytes present, a fragment of 100 still fits and one of 101 ends
        // the loop.
        const std::string fragment = SearchResultFragment(p);
        // Whole fragments only: the first that does not fit ends the output.
        if (out.size() + fragment.size() > capacity)
            break;
        out += fragment;
    }
    return 0;
}

int sendDriverPackageUploadFile(const std::string& server, uint16_t port, const std::string& packagePath,
                                const std::wstring& name1, const std::wstring& user, const std::wstring& domain,
                                const std::vector<std::wstring>& versions, const std::vector<std::wstring>& brands,
                                const std::vector<std::wstring>& models, short formatMajor, short formatMinor)
{
    // A package that cannot be read is never announced to the server.
    {
        // The file is opened just to prove that it is readable and is closed at once; the
        // operation gets the path, not the handle.
        std::FILE* file = std::fopen(packagePath.c_str(), "rb");
        if (file == nullptr)
            return 2;
        std::fclose(file);
    }
    trans::CTQPCommClass upload(server, port);
    // The name is given first, then the brand and model pairs, and the last call does the upload.
    // Of the versions, just the first is passed on.
    upload.sendDriverPackageFileName(UTF82W(packagePath.c_str()), name1, user, domain,
                                     versions.empty() ? std::wstring() : versions.front(),
                                     trans::DriverOSWorkstation, formatMajor, formatMinor);
    // Brands decide the number of pairs. Brands A, B, C with models X, Y give A/X, B/Y and C/Y;
    // surplus models are ignored, and without models each brand is paired with an empty text.
    std::wstring lastModel;
    for (size_t i = 0; i < brands.size(); ++i) {
        if (i < models.size())
            lastModel = models[i];
        upload.sendDriverPackageAddBrandModel(brands[i], lastModel);
    }
    return upload.sendDriverPackageUploadFile();
}

int uploadDriverSinglePPD(const std::string& server, uint16_t port, const std::string& packagePath,
                          const std::string& ppdPath, const std::wstring& user, const std::wstring& domain,
                          const std::wstring* version)
{
    std::vector<PelloraPPDInfo> info;
    int counter = 0;
    struct stat status {};
    // The status serves two purposes: it proves that the path exists and is handed to
    // processIfPPDFile below.
    if (::stat(ppdPath.c_str(), &status) != 0)
        return 1;
    processIfPPDFile(ppdPath.c_str(), info, &counter, status);
    // A file that exists but yields no description ends here too, so info.front() is reached only
    // with an entry present.
    if (info.empty())
        return 1;
    const PelloraPPDInfo& ppd = info.front();
    // Only a null pointer selects the version of the description; an empty string passed by the
    // caller is used as it is.
    const std::wstring fileVersion = version != nullptr ? *version : A2W(ppd.version.c_str());
    // One-element lists make exactly one brand and model pair. The format is 1.0 here and 2.0 for
    // a package of several descriptions.
    return sendDriverPackageUploadFile(server, port, packagePath, L"", user, domain, {fileVersion},
                                       {A2W(ppd.manufacturer.c_str())}, {A2W(ppd.model.c_str())}, 1, 0);
}

int uploadDriverMultiplePPD(const std::string& server, uint16_t port, const std::string& packagePath,
                            const std::wstring& user, const std::wstring& domain, const std::string& ppdInfo)
{
    std::vector<std::wstring> brands, models, versions;
    size_t at = 0;
    // Testing at against the size means that a trailing record separator adds no empty record, and
    // an empty ppdInfo gives empty lists.
    while (at < ppdInfo.size()) {
        size_t end = ppdInfo.find('\x1F', at);
        if (end == std::string::npos)
            end = ppdInfo.size();
        std::vector<std::wstring> fields = splitWide(ppdInfo.substr(at, end - at), '\x1E');
        // Pads a short record with empty texts and drops surplus fields, so the three indexes
        // below are valid and the lists stay equally long.
        fields.resize(3);
        brands.push_back(fields[0]);
        models.push_back(fields[1]);
        versions.push_back(fields[2]);
        // For the last record end equals the size, so at moves one past it and the loop stops.
        at = end + 1;
    }
    return sendDriverPackageUploadFile(server, port, packagePath, L"", user, domain, versions, brands, models, 2, 0);
}

void sendConfigData2(const std::string& server, uint16_t port, ConfigDataUpload upload)
{
    // Zero-filled, so the buffer is a terminated string even if nothing is written to it.
    char locale[64] = {};
    getLocale(locale, sizeof(locale));
    // These assignments replace whatever the caller put in the same fields. The upload was passed
    // by value, so the caller's own copy does not change.
    upload.field1 = 1;
    upload.field2 = 0;
    upload.field11 = 9;
    upload.language = A2W(locale);
    upload.driverOS = trans::DriverOSWorkstation;
    sendConfigData(server, port, upload);
}

int requestPrinterInstall2(const std::string& server, uint16_t port, const InstallRequest& request,
                           unsigned int osMajor, unsigned int osMinor, const std::string& folder,
                           InstallConversation& out)
{
    // The steps must share this object and keep their order. A failing step returns at once, and
    // out then keeps what earlier steps stored in it.
    trans::CTQPCommClass conversation(server, port);
    int result = conversation.requestPrinterInstall(A2W(request.printerName.c_str()), request.queueId, 1, osMajor, osMinor, 0, 0, 9,
                                                    i18n::getLanguageCode(), 1, kPelloraClientVersion,
                                                    trans::DriverOSWorkstation, 2, 0, out.answer);
    if (result != 0)
        return result;
    std::wstring name, field3, field4, model;
    std::string field5, field1, field9;
    int queuePort = 0;
    result = conversation.getPrinterInstallData(name, field3, field4, field5, model, out.reference, field1,
                                                out.address, field9, queuePort, out.queueType);
    if (result != 0)
        return result;
    // The names and the port are converted from locals, so these members change only after the
    // step has succeeded.
    out.printerName = W2UTF8(name.c_str());
    out.model = W2UTF8(model.c_str());
    out.port = std::to_string(queuePort);
    // Acknowledges the install data with the driver id held by the request; the files are asked
    // for after this has gone through.
    result = conversation.sendPrinterInstallDataResult(0, 0, request.driverId);
    if (result != 0)
        return result;
    std::wstring fileName;
    short field3Files = 0;
    // The limit has to be set before the transfer it is meant to bound. It is computed now, from
    // the space free in the target folder at this moment.
    conversation.setInstallFilesLimit(InstallAllowance(folder));
    result = conversation.getPrinterInstallFiles(out.driverId, A2W(folder.c_str()), fileName, out.configText,
                                                 &out.data, out.length, out.installMethod, field3Files,
                                                 out.configMajor, out.configMinor, out.packageMajor,
                                                 out.packageMinor);
    if (result != 0)
        return result;
    // Without a file name the member stays as it was; joining regardless would make the bare
    // folder look like a received package.
    if (!fileName.empty())
        out.packageFile = folder + "/" + W2A(fileName.c_str());
    return 0;
}

int sendPrinterInstallResult(const std::string& server, uint16_t port, const std::string& reference,
                             trans::InstallResult result)
{
    // This is a new object, not the one from the conversation, so the reference is what ties the
    // report to its installation.
    trans::CTQPCommClass report(server, port);
    return report.sendPrinterInstallResult(reference, result);
}
