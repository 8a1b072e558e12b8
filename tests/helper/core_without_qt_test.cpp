// The tray application's core runs without Qt: no Qt library is loaded into a program
// that links it (the build checks its link closure as well).
#include "PelloraHelper/PelloraHelper/KVQTrie.h"
#include "PelloraHelper/PelloraHelper/KerberosClient.h"

#include "tests/support/testutil/Files.h"

#include <gtest/gtest.h>

#include <string>

TEST(HelperCore, LoadsNoQtLibrary)
{
    // Use the core, so the linker keeps it and its libraries.
    KVQMutableTrie trie;
    trie.addString("x");
    ASSERT_EQ(trie.count(), 1u);
    KerberosClient client("pellora");
    client.init();
    const std::string maps = testutil::ReadFile("/proc/self/maps");
    ASSERT_NE(maps.find("libkrb5"), std::string::npos) << "the core's libraries are not mapped";
    EXPECT_EQ(maps.find("libQt"), std::string::npos) << maps;
}
