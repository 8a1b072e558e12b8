/*
 * Passes the command line to PelloradMain and its result to PelloradExit.
 */
#include "pellorad/pellorad/DaemonMain.h"

int main(int argc, char** argv)
{
    PelloradExit(PelloradMain(argc, argv));
}
