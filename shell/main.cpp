/*
 * Hands over to PelloraShellMain, whose result becomes the exit status.
 */
#include "shell/Shell.h"

int main(int argc, char* argv[])
{
    return PelloraShellMain(argc, argv);
}
