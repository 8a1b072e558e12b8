// The device address of a managed queue: what the daemon and the client write, what the
// backend and the daemon read back.
#include "Common/DeviceUri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kQueue[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
constexpr char kDriver[] = "9E4CC9A4-443D-11E2-8E0B-000C2958810F";

// Lookup from inside gtest's templates does not reach this unnamed namespace, so the tests compare
// with == themselves and pass the result to EXPECT_TRUE.
bool operator==(const DeviceUri& a, const DeviceUri& b)
{
    return a.host == b.host && a.port == b.port && a.queueId == b.queueId && a.driverId == b.driverId;
}

TEST(DeviceUri, WrittenAddressesReadBackAsWritten)
{
    const DeviceUri cases[] = {
        {"0.0.0.0", "0", kQueue, kDriver},
        {"0.0.0.0", "5000", "42D062F7-443E-11E2-8E0B-000C2958810F", kDriver},
        {"127.0.0.1", "5000", kQueue, "D-1"},
        {"print.example.com", "5100", "Q-1", "driver-1"},
        {"", "5000", kQueue, kDriver}, // no server configured
    };
    for (const DeviceUri& uri : cases) {
        const std::string text = DeviceUriText(uri);
        // The expected text is plain joining, which holds because none of these values contains a
        // character that needs escaping. An empty host gives three slashes in a row.
        EXPECT_EQ(text, "pelloracbe://" + uri.host + "/" + uri.port + "/" + uri.queueId + "/" + uri.driverId);
        const std::optional<DeviceUri> read = ParseDeviceUri(text);
        ASSERT_TRUE(read) << text;
        EXPECT_TRUE(*read == uri) << text;
        // The path starts with a slash, so the first component is empty and the port comes second.
        EXPECT_THAT(DeviceUriPathComponents(text), ::testing::ElementsAre("", uri.port, uri.queueId, uri.driverId));
    }
}

// Percent escapes are decoded, so Q%201 reads as Q 1, while a trailing slash, a query and a
// fragment are dropped. The driver id may be missing and is then empty, but the queue id may not.
// The scheme must match in lower case and be followed by two slashes.
TEST(DeviceUri, ReadsOnlyOurAddressesThatNameAQueue)
{
    struct Case {
        std::string text;
        std::optional<DeviceUri> read;
    } cases[] = {
        {"pelloracbe://srv/5000/Q%201/D-2/", DeviceUri{"srv", "5000", "Q 1", "D-2"}},
        {"pelloracbe://srv/0/Q-1/D-2?x#y", DeviceUri{"srv", "0", "Q-1", "D-2"}},
        {std::string("pelloracbe://0.0.0.0/0/") + kQueue + "/", DeviceUri{"0.0.0.0", "0", kQueue, ""}},
        {std::string("pelloracbe://0.0.0.0/0/") + kQueue, DeviceUri{"0.0.0.0", "0", kQueue, ""}},
        {"pelloracbe://0.0.0.0/0", std::nullopt},
        {"pelloracbe://0.0.0.0/0/", std::nullopt},
        {"pelloracbe://host", std::nullopt},
        {std::string("ipp://host/0/") + kQueue + "/" + kDriver, std::nullopt},
        {std::string("pelloracbe:/0.0.0.0/0/") + kQueue + "/" + kDriver, std::nullopt},
        {std::string("PELLORACBE://0.0.0.0/0/") + kQueue + "/" + kDriver, std::nullopt},
        {"socket://192.0.2.1:9100", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<DeviceUri> read = ParseDeviceUri(c.text);
        // Stops on a mismatch, so c.read is dereferenced below only when it holds a value.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
        if (read) {
            EXPECT_TRUE(*read == *c.read) << c.text;
        }
    }
}

TEST(DeviceUri, PathComponents)
{
    EXPECT_THAT(DeviceUriPathComponents("pelloracbe://0.0.0.0/0/Q-1/D-2"), ::testing::ElementsAre("", "0", "Q-1", "D-2"));
    EXPECT_THAT(DeviceUriPathComponents("pelloracbe://srv/5000/Q%201/D-2/"), ::testing::ElementsAre("", "5000", "Q 1", "D-2"));
    // Splitting does not require a queue id, so this address gives components although
    // ParseDeviceUri refuses it.
    EXPECT_THAT(DeviceUriPathComponents("pelloracbe://0.0.0.0/0"), ::testing::ElementsAre("", "0"));
    // No path at all gives an empty list, not a list with one empty component.
    EXPECT_TRUE(DeviceUriPathComponents("pelloracbe://host").empty());
    EXPECT_TRUE(DeviceUriPathComponents("not an address").empty());
}

} // namespace
