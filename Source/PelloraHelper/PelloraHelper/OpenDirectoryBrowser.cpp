/*
 * A wrapper without state that hands both lookups to free functions.
 */
#include "PelloraHelper/PelloraHelper/OpenDirectoryBrowser.h"

#include "Common/DirectoryDomain.h"
#include "Common/Log.h"

OpenDirectoryBrowser::~OpenDirectoryBrowser()
{
    Log(kLogDebug, "Dealloc OpenDirectoryBrowser");
}

std::optional<std::string> OpenDirectoryBrowser::DomainFromLoginName(const std::string& userName)
{
    // The leading :: selects the free function; without it the method would call itself.
    return ::DomainFromLoginName(userName);
}

std::optional<std::string> OpenDirectoryBrowser::findDomainForUser(const std::string& userName)
{
    return DirectoryDomainOfUser(userName);
}
