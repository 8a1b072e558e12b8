#include "pellorad/pellorad/Runtime/MainRunLoop.h"

#include <atomic>

namespace {

std::atomic<platform::RunLoop*> gMainRunLoop{nullptr};

} // namespace

void SetMainRunLoop(platform::RunLoop* loop)
{
    gMainRunLoop.store(loop);
}

platform::RunLoop* MainRunLoop()
{
    return gMainRunLoop.load();
}
