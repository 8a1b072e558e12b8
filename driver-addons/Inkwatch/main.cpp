#include "Inkwatch/Inkwatch.h"

int main(int argc, char* argv[])
{
    return InkwatchMain(argc, argv);
}
