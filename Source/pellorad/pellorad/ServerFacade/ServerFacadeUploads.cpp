/*
 * Turns one configuration record into a single request on an operation object made for that call.
 * The overload with separate arguments only fills a ConfigDataUpload and passes it to the other,
 * so the order in which the operation wants its arguments is settled in one place. The data bytes
 * are handed on by pointer and not copied here.
 */
#include "pellorad/pellorad/ServerFacade/ServerFacadeUploads.h"

#include "common/trans/CTQPCommClass/CTQPCommClass.h"

// `length` goes fourth, after field1 and field2, although the struct keeps it next to `data`. The
// caller owns the bytes and must keep them valid until this returns. The OS numbers are narrowed
// to unsigned int.
int sendConfigData(const std::string& server, uint16_t port, const ConfigDataUpload& upload)
{
    trans::CTQPCommClass operation(server, port);
    return operation.sendConfigData(upload.data, upload.field1, upload.field2, upload.length, upload.comment,
                                    upload.model, upload.user, upload.domain, upload.configName, upload.printerName,
                                    static_cast<unsigned int>(upload.osMajor), static_cast<unsigned int>(upload.osMinor),
                                    upload.field11, upload.language, upload.driverOS);
}

int sendConfigData(const std::string& server, uint16_t port, const uint8_t* data, int field1, int field2,
                   int length, const std::wstring& comment, const std::wstring& model, const std::wstring& user,
                   const std::wstring& domain, const std::string& configName, const std::wstring& printerName,
                   unsigned long osMajor, unsigned long osMinor, unsigned short field11,
                   const std::wstring& language, trans::DriverOS driverOS)
{
    ConfigDataUpload upload;
    upload.data = data;
    upload.length = length;
    upload.field1 = field1;
    upload.field2 = field2;
    upload.comment = comment;
    upload.model = model;
    upload.user = user;
    upload.domain = domain;
    upload.configName = configName;
    upload.printerName = printerName;
    upload.osMajor = osMajor;
    upload.osMinor = osMinor;
    upload.field11 = field11;
    upload.language = language;
    upload.driverOS = driverOS;
    return sendConfigData(server, port, upload);
}

void SearchRegion() {}

void getSearchResult() {}
