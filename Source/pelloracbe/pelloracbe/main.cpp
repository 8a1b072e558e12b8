/*
 * Runs PelloraBackendMain while a SideChannelAnswerer lives, and returns its result.
 */
#include "pelloracbe/pelloracbe/Backend.h"
#include "pelloracbe/pelloracbe/SideChannel.h"

int main(int argc, char* argv[])
{
    const SideChannelAnswerer sideChannel;
    return PelloraBackendMain(argc, argv);
}
