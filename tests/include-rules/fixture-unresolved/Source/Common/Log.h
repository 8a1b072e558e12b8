#pragma once
#include "Platform/Clock.h"
