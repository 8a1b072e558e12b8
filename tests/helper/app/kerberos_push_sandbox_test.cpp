// The Kerberos log-in push (23) through the application against a private KDC: with a
// cached ticket the service request goes to the daemon and no panel appears; without
// one the log-in panel asks.
#include "AppTestSupport.h"

#include "PelloraHelper/KerberosClient.h"
#include "Panels/AuthenticatePanelController.h"
#include "support/kdc/PrivateKdc.h"

#include "Common/PacketText.h"

#include <krb5.h>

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
        kdc_.useInThisProcess();
        unsetenv("KRB5_TRACE");
        setenv("KRB5CCNAME", ("FILE:" + kdc_.folder() + "/own").c_str(), 1);
    }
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
    ASSERT_LE(request.fLength, sizeof request.fAPReq);

    // The print server's side: the keytab of pellora/localhost.
    krb5_context server = nullptr;
    ASSERT_EQ(krb5_init_context(&server), 0);
    krb5_keytab keytab = nullptr;
    ASSERT_EQ(krb5_kt_resolve(server, ("FILE:" + kdc_.keytab()).c_str(), &keytab), 0);
    krb5_auth_context serverAuth = nullptr;
    krb5_data in {};
    in.data = const_cast<char*>(reinterpret_cast<const char*>(request.fAPReq));
    in.length = request.fLength;
    krb5_flags options = 0;
    krb5_ticket* ticket = nullptr;
    EXPECT_EQ(krb5_rd_req(server, &serverAuth, &in, nullptr, keytab, &options, &ticket), 0);
    if (ticket) {
        char* clientName = nullptr;
        krb5_unparse_name(server, ticket->enc_part2->client, &clientName);
        EXPECT_STREQ(clientName, "alice@PELLORA.TEST");
        krb5_free_unparsed_name(server, clientName);
        krb5_free_ticket(server, ticket);
    }
    krb5_auth_con_free(server, serverAuth);
    krb5_kt_close(server, keytab);
    krb5_free_context(server);

    PumpReady();
    EXPECT_EQ(panels_.authenticatePanelController(), nullptr) << "no panel";
}

TEST_F(KerberosPushTest, WithoutATicketTheLogInPanelAsks)
{
    launchConnected();
    pushKerberos();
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
