#pragma once

#include "support/testutil/OutputCapture.h"
