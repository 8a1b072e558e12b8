// The search request of the real pellorad against a server that takes the connection
// and never answers: every other client is served meanwhile, and the searching client
// gets its replies in the order of its requests.
#include "Common/Configuration.h"
#include "Common/LocalPackets.h"
#include "Platform/FdIo.h"
#include "Platform/UniqueFd.h"
#include "tests/support/daemon/RawClient.h"
#include "tests/support/testutil/RunningDaemonTest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

using testsupport::HeaderPacket;
using testsupport::PacketBytes;
using testsupport::RawClient;
using namespace std::chrono_literals;

// A loopback server that takes connections and never says a word.
class SilentServer {
public:
    SilentServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 16) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no silent server");
        port_ = ntohs(address.sin_port);
    }

    uint16_t port() const { return port_; }

    // Takes the next connection and holds it; false when none came.
    bool holdNext()
    {
        if (platform::WaitReady(listener_.get(), POLLIN, 20s) != 1)
            return false;
        platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection)
            return false;
        held_.push_back(std::move(connection));
        return true;
    }

    // Drops the held connections and stops listening: later requests fail at once.
    void close()
    {
        held_.clear();
        listener_.reset();
    }

private:
    platform::UniqueFd listener_;
    uint16_t port_ = 0;
    std::vector<platform::UniqueFd> held_;
};

class SearchRequestTest : public testutil::RunningDaemonTest {
protected:
    void SetUp() override
    {
        PelloraWriteConfiguration("127.0.0.1", server_.port(), 5001, 8089);
        testutil::RunningDaemonTest::SetUp();
    }

    SilentServer server_;
};

PacketBytes SearchFor(const std::wstring& text, uint32_t id)
{
    auto request = testsupport::MakeRequest<PacketSearch>(kPacketTypeSearch, id);
    std::wmemcpy(request.fSearchText, text.c_str(), text.size());
    return testsupport::BytesOf(request);
}

TEST_F(SearchRequestTest, SearchesWaitingForTheServerHoldUpNobodyAndAreAnsweredInOrder)
{
    RawClient searcher = RawClient::Connect();
    PacketBytes stream;
    for (uint32_t id = 1; id <= 3; ++id) {
        const PacketBytes search = SearchFor(L"floor " + std::to_wstring(id), id);
        stream.insert(stream.end(), search.begin(), search.end());
    }
    const PacketBytes nop = HeaderPacket(kPacketTypeNOP, kPacketNOPSize, 9);
    stream.insert(stream.end(), nop.begin(), nop.end());
    ASSERT_TRUE(searcher.send(stream));
    // The first search is at the server now, waiting for its answer.
    ASSERT_TRUE(server_.holdNext());

    RawClient other = RawClient::Connect();
    for (uint32_t id = 100; id < 105; ++id) {
        EXPECT_EQ(other.call(HeaderPacket(kPacketTypeNOP, kPacketNOPSize, id)), std::optional<int32_t>(0));
        // Answered while the search still waits: nothing has come back to the searcher.
        EXPECT_EQ(searcher.queuedBytes(), 0u);
    }

    server_.close();
    for (uint32_t id = 1; id <= 3; ++id) {
        const auto reply = searcher.readPacket(30s);
        ASSERT_TRUE(reply) << "search " << id;
        PacketHeader header;
        std::memcpy(&header, reply->data(), sizeof header);
        EXPECT_EQ(header.fType, static_cast<uint32_t>(kPacketTypeDataReply));
        EXPECT_EQ(header.fID, id);
    }
    EXPECT_EQ(searcher.readReply(9), std::optional<int32_t>(0));
}

} // namespace
