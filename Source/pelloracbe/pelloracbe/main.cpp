#include "pelloracbe/pelloracbe/Backend.h"

int main(int argc, char* argv[])
{
    return PelloraBackendMain(argc, argv);
}
