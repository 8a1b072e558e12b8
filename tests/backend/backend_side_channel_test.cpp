// The built backend answers every CUPS side-channel request at once, in libcups's wire
// form (command, status, 16-bit big-endian length, data), while it waits for the job.
#include "tests/support/testutil/SocketPair.h"
#include "tests/support/testutil/Spawn.h"

#include <gtest/gtest.h>

#include <cups/sidechannel.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kBackend = PELLORA_BINARY_DIR "/bin/pelloracbe";
const std::string kDeviceUri =
    "pelloracbe://0.0.0.0/0/6F9619FF-8B86-D011-B42D-00C04FC964FF/9E4CC9A4-443D-11E2-8E0B-000C2958810F";

std::string Message(int command, const std::string& data = {})
{
    std::string bytes{static_cast<char>(command), 0, static_cast<char>(data.size() >> 8),
                      static_cast<char>(data.size() & 0xff)};
    return bytes + data;
}

// One reply: its four header bytes and the data they announce.
std::string ReadReply(int fd)
{
    std::string reply;
    std::size_t want = 4;
    while (reply.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            break; // a hang bound; the comparison below fails
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        reply.append(buffer, static_cast<std::size_t>(n));
        if (reply.size() >= 4)
            want = 4 + ((static_cast<unsigned char>(reply[2]) << 8) | static_cast<unsigned char>(reply[3]));
    }
    return reply;
}

// Starts the backend for a command job as CUPS does: the side channel (the caller keeps
// side[1]) on descriptor 4, the job's data from a pipe (the caller writes input[1]).
pid_t StartBackend(int side[2], int input[2])
{
    testutil::SocketPair pair;
    if (pipe2(input, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    side[0] = -1; // the backend's end closes with `pair`
    side[1] = pair.ours.release();
    const pid_t backend =
        testutil::Spawn({kDeviceUri, "42", "alice", "Command job", "1", ""}, {"DEVICE_URI=" + kDeviceUri},
                        {{0, input[0]}, {1, -1, "/dev/null", O_WRONLY}, {2, -1, "/dev/null", O_WRONLY}, {4, pair.peer.get()}},
                        kBackend);
    close(input[0]);
    return backend;
}

TEST(BackendSideChannel, AnswersEveryRequestAtOnce)
{
    int side[2];
    int input[2];
    const pid_t backend = StartBackend(side, input);

    const std::string ok(1, static_cast<char>(CUPS_SC_STATUS_OK));
    const std::string no(1, static_cast<char>(CUPS_SC_STATUS_NOT_IMPLEMENTED));
    const std::string none("\0\0", 2);
    struct Case {
        std::string request;
        std::string reply;
    };
    const std::vector<Case> cases{
        {Message(CUPS_SC_CMD_DRAIN_OUTPUT), "\x02" + ok + none},
        {Message(CUPS_SC_CMD_GET_STATE), "\x05" + ok + std::string("\0\x01\x01", 3)},
        {Message(CUPS_SC_CMD_GET_BIDI), "\x03" + no + none},
        {Message(CUPS_SC_CMD_GET_DEVICE_ID), "\x04" + no + none},
        {Message(CUPS_SC_CMD_SNMP_GET, std::string(".1.3.6.1.2.1.25.3.5.1.2.1\0", 26)), "\x06" + no + none},
        {Message(CUPS_SC_CMD_SNMP_GET_NEXT, std::string(".1.3\0", 5)), "\x07" + no + none},
        {Message(CUPS_SC_CMD_GET_CONNECTED), "\x08" + no + none},
        {Message(CUPS_SC_CMD_SOFT_RESET), "\x01" + no + none},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(write(side[1], c.request.data(), c.request.size()), static_cast<ssize_t>(c.request.size()));
        EXPECT_EQ(ReadReply(side[1]), c.reply) << "command " << static_cast<int>(c.request[0]);
    }

    // The job ends with no data: a command job leaves nothing to spool.
    close(input[1]);
    EXPECT_EQ(testutil::WaitExit(backend), 0);
    close(side[1]);
}

// With the side channel gone first, the backend still finishes its job.
TEST(BackendSideChannel, AClosedChannelEndsOnlyTheAnswering)
{
    int side[2];
    int input[2];
    const pid_t backend = StartBackend(side, input);
    close(side[1]);
    close(input[1]);
    EXPECT_EQ(testutil::WaitExit(backend), 0);
}

} // namespace
