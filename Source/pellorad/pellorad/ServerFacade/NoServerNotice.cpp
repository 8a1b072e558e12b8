#include "pellorad/pellorad/ServerFacade/NoServerNotice.h"

#include "Common/Log.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"

#include <chrono>

namespace {

constexpr std::chrono::minutes kNoticeInterval {1};

void NoteIfNoServer()
{
    if (ConfiguredServerAddress().empty())
        Log(kLogWarning, "%s", kNoServerNotice);
}

} // namespace

void StartNoServerNotice(platform::RunLoop& loop)
{
    NoteIfNoServer();
    loop.addTimer(kNoticeInterval, kNoticeInterval, NoteIfNoServer);
}
