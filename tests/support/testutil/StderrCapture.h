#pragma once

#include "tests/support/testutil/OutputCapture.h"
