/*
 * Refuses to go on unless PELLORA_SANDBOX is "1", then only reads the state of folders and network
 * interfaces, changing nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <ifaddrs.h>
#include <net/if.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The sandbox gives every test program its own empty fixed folders and its own loopback.
TEST(Sandbox, PrivateFoldersAndLoopback)
{
    ASSERT_STREQ(getenv("PELLORA_SANDBOX"), "1");
    for (const char* d : {"/var/pellora", "/var/spool/pellora", "/run/pellora"}) {
        ASSERT_TRUE(std::filesystem::is_directory(d)) << d;
        EXPECT_TRUE(std::filesystem::is_empty(d)) << d;
    }
    struct stat st {};
    ASSERT_EQ(stat("/var/tmp", &st), 0);
    // The mask drops the file type bits but keeps the sticky bit, so 01777 means world-writable
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 01777u);

    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    bool loopbackUp = false;
    int others = 0;
    // getifaddrs gives one entry per address, so "lo" can appear repeatedly.
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        const std::string name = a->ifa_name;
        if (name == "lo")
            loopbackUp = loopbackUp || (a->ifa_flags & IFF_UP);
        else
            ++others;
    }
    freeifaddrs(list);
    EXPECT_TRUE(loopbackUp);
    EXPECT_EQ(others, 0);
}
