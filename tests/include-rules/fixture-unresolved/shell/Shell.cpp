#include "Common/Log.h"
#include "shell/Shell.h"
