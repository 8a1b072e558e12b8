#include "pellorad/pellorad/ServerFacade/ServerFacadeUploads.h"

#include "common/trans/CTQPCommClass/CTQPCommClass.h"

int sendConfigData(const std::string& server, uint16_t port, const uint8_t* data, int field1, int field2,
                   int length, const std::wstring& comment, const std::wstring& model, const std::wstring& user,
                   const std::wstring& domain, const std::string& configName, const std::wstring& printerName,
                   unsigned long osMajor, unsigned long osMinor, unsigned short field11,
                   const std::wstring& language, trans::DriverOS driverOS)
{
    trans::CTQPCommClass upload(server, port);
    return upload.sendConfigData(data, field1, field2, length, comment, model, user, domain, configName, printerName,
                                 static_cast<unsigned int>(osMajor), static_cast<unsigned int>(osMinor), field11,
                                 language, driverOS);
}

void SearchRegion() {}

void getSearchResult() {}
