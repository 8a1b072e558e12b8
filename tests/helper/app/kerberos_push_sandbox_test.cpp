// The Kerberos log-in push (23) through the application against a private KDC: with a
// cached ticket the service request goes to the daemon and no panel appears; without
// one the log-in panel asks.
#include "tests/helper/app/AppFixture.h"

#include "PelloraHelper/PelloraHelper/KerberosClient.h"
#include "PelloraHelper/Panels/AuthenticatePanelController.h"
#include "tests/support/kdc/PrivateKdc.h"

#include "Common/PacketText.h"

namespace {

using apptest::AppFixture;
using helpertest::PumpReady;
using helpertest::PumpUntil;
using testsupport::PrivateKdc;

class KerberosPushTest : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // The process is pointed at the private KDC first and the cache name set after it, so this
        // name is the one that stays. The tickets then live in the KDC's folder, apart from the
        // user's own cache.
        kdc_.useInThisProcess();
        unsetenv("KRB5_TRACE");
        setenv("KRB5CCNAME", ("FILE:" + kdc_.folder() + "/own").c_str(), 1);
    }
    // Needs a connected application, so the tests call launchConnected first. A failed assertion
    // here only leaves this method, not the calling test.
    void pushKerberos()
    {
        PacketTellAuthenticateKerberosForPrintout tell {};
        InitPacketHeader(&tell.fHeader, kPacketTypeTellAuthenticateKerberosForPrintout, sizeof tell, false);
        CopyPacketText(tell.fCaption, "Held print-out");
        CopyPacketText(tell.fText, "Log in with your network account");
        CopyPacketText(tell.fRealm, "localhost");
        CopyPacketText(tell.fService, PrivateKdc::kService);
        ASSERT_EQ(daemon_.push(tell), 1);
    }
    PrivateKdc kdc_;
};

TEST_F(KerberosPushTest, CachedTicketSendsAServiceRequestTheServerAcceptsWithoutAPanel)
{
    {
        // The client is gone before the application starts. What remains is the ticket in the file
        // that KRB5CCNAME names, and the application has to find it there.
        KerberosClient client(PrivateKdc::kService);
        client.init();
        ASSERT_TRUE(client.authenticate("alice", PrivateKdc::Password("alice").c_str()));
    }
    launchConnected();
    pushKerberos();
    ASSERT_TRUE(waitSent(kPacketTypeAuthenticateKerberos));
    const std::vector<testsupport::RecordedPacket> sent = daemon_.packetsOfType(kPacketTypeAuthenticateKerberos);
    const auto& request = sent.front().as<PacketAuthenticateKerberos>();
    EXPECT_EQ(request.fStatus, 0u);
    ASSERT_GT(request.fLength, 0u);
    // The length comes from the packet, so it is held against the array before that many bytes are
    // read from it.
    ASSERT_LE(request.fLength, sizeof request.fAPReq);

    // The print server's side: the keytab of pellora/localhost.
    const testsupport::ServiceRequestCheck server = kdc_.checkServiceRequest(request.fAPReq, request.fLength);
    EXPECT_TRUE(server.accepted()) << server.errorText;
    EXPECT_EQ(server.client, "alice@PELLORA.TEST");

    // Gives a panel that was merely queued the chance to appear before its absence is checked.
    PumpReady();
    EXPECT_EQ(panels_.authenticatePanelController(), nullptr) << "no panel";
}

TEST_F(KerberosPushTest, WithoutATicketTheLogInPanelAsks)
{
    launchConnected();
    pushKerberos();
    // Fetched anew in each round of the wait, as there is no panel until the push has been
    // handled.
    AuthenticatePanelController* login = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        login = panels_.authenticatePanelController();
        return login != nullptr && login->isVisible();
    }));
    ASSERT_TRUE(login->kerberosData());
    EXPECT_EQ(sent(kPacketTypeAuthenticateKerberos), 0u) << "nothing went before the user answered";
    helpertest::SaveScreenshot(login, "app-login-panel-kerberos");
}

} // namespace
