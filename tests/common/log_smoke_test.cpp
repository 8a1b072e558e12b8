/*
 * Logs at levels 5 and -1 and passes if both return.
 */
#include "Common/Log.h"
#include <gtest/gtest.h>

TEST(LogSmoke, DropsUnknownLevels)
{
    Log(5, "nothing %d", 1);
    Log(-1, "nothing %d", 2);
    SUCCEED();
}
