// The session server in home-group mode, over loopback TLS with the test
// viewer: what the agent presents and whom it lets in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "homegroup/join.h"
#include "homegroup/membership.h"
#include "homegroup/test_group.h"
#include "homegroup/trust.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "transport/identity.h"
#include "transport/server.h"
#include "viewer/viewer.h"

namespace kiv::homegroup {
namespace {

using namespace std::chrono_literals;

class HomeServerTest : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    base::Result<net::TestCa> made = net::TestCa::Root("Home");
    ASSERT_TRUE(made.ok());
    ca = *made;
    const std::string file = Put("family.kivhome", testing::GroupFile(ca));
    // The directory source returns dir directly rather than reading $HOME.
    auto directory = [this] { return base::Result<std::string>(dir); };
    auto host = [] { return base::Result<std::string>(std::string("studio-mac")); };
    // A real join makes agent.pem and the membership that the server then uses.
    ASSERT_FALSE(Join(file, std::chrono::system_clock::now(), directory, host));

    // This loads the agent.pem that Join created, with the same host name.
    base::Result<net::TlsServerConfig> agent = transport::AgentTLS(dir, "studio-mac");
    ASSERT_TRUE(agent.ok());
    base::Result<std::shared_ptr<const Identity>> loaded =
        Load(dir, kMembershipFile, net::kOidServerAuth, std::chrono::system_clock::now(), agent->certificate);
    ASSERT_TRUE(loaded.ok() && *loaded);
    identity = *loaded;

    // Port 0 lets the system choose a free loopback port.
    base::Result<std::unique_ptr<net::TcpListener>> listening = net::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(listening.ok());
    listener = std::move(*listening);
    // The address is built from the port the listener actually got.
    address = "127.0.0.1:" + std::to_string(listener->Port());

    server.TLS = *agent;
    // Setting HomeGroup puts the server in home-group mode, where the presented leaf and the
    // admission of viewers come from identity.
    server.HomeGroup = identity;
    server.MaxSessions = 4;
    server.Hello.Hostname = "studio-mac";
    server.Hello.Codecs = {proto::Codec::H264};
    // Cancelling this context is how TearDown stops Serve.
    auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
    cancel = cancelFn;
    // Serve runs on its own thread until cancelled, and every new session is ignored.
    serving = std::thread([this, ctx = ctx] {
      (void)server.Serve(ctx, *listener, [](const std::shared_ptr<transport::Session>&) {});
    });
  }

  void TearDown() override {
    // Cancel comes before join, otherwise the join would wait on a Serve that never returns.
    if (cancel) cancel();
    if (serving.joinable()) serving.join();
    TempHome::TearDown();
  }

  static net::CertOptions Member() {
    net::CertOptions opts;
    opts.commonName = "viewer";
    opts.extKeyUsage = {std::string(net::kOidClientAuth)};
    return opts;
  }

  // Connects with certificate (none when absent), sends a video Hello and
  // gives the agent's Status; chain receives what the agent presented.
  base::Result<proto::Status> Ask(std::optional<net::TlsCertificate> certificate, uint8_t session,
                                  std::vector<net::Certificate>* chain = nullptr) {
    testviewer::Options options;
    options.certificate = std::move(certificate);
    // The viewer accepts whatever the agent presents and only records it.
    options.verifyAgent = [chain](const std::vector<net::Certificate>& presented) {
      if (chain) *chain = presented;
      return base::Error();
    };
    KIV_ASSIGN_OR_RETURN(std::unique_ptr<testviewer::Viewer> viewer, testviewer::Viewer::Dial(address, options));
    KIV_RETURN_IF_ERROR(
        viewer->Send(testviewer::ScreenHello(testviewer::IDOf(session), proto::ChannelRole::Video)));
    return viewer->ReadAnswer();
  }

  net::TestCa ca;
  std::shared_ptr<const Identity> identity;
  std::unique_ptr<net::TcpListener> listener;
  std::string address;
  transport::Server server;
  base::CancelFunc cancel;
  std::thread serving;
};

TEST_F(HomeServerTest, MemberIsAdmittedWithoutConsentAndSeesTheHomeLeaf) {
  base::Result<net::TlsCertificate> member = ca.Issue(Member());
  ASSERT_TRUE(member.ok());
  std::vector<net::Certificate> presented;
  base::Result<proto::Status> status = Ask(*member, 1, &presented);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  // Code 0 with "Accepted" comes straight back, with no consent step for a member.
  EXPECT_EQ(status->Code, 0);
  EXPECT_EQ(status->Text, "Accepted");
  ASSERT_EQ(presented.size(), 1u);
  // Only the home leaf is presented, not the agent's own chain.
  EXPECT_EQ(presented.front(), identity->Certificate().Leaf());
  // The presented leaf verifies under the group's root for server authentication.
  EXPECT_FALSE(Verify(presented.front(), identity->Roots(), net::kOidServerAuth, std::chrono::system_clock::now()));
}

TEST_F(HomeServerTest, OutsidersAreRefusedWithTheHomeGroupText) {
  base::Result<net::TestCa> other = net::TestCa::Root("Other");
  base::Result<net::TestCa> sub = ca.Intermediate("Sub");
  ASSERT_TRUE(other.ok() && sub.ok());
  net::CertOptions expiredOpts = Member();
  expiredOpts.notBefore = std::chrono::system_clock::now() - 48h;
  expiredOpts.notAfter = std::chrono::system_clock::now() - 1h;
  base::Result<net::TlsCertificate> stranger = other->Issue(Member());
  base::Result<net::TlsCertificate> expired = ca.Issue(expiredOpts);
  base::Result<net::TlsCertificate> member = ca.Issue(Member());
  base::Result<net::TlsCertificate> belowSub = sub->Issue(Member());
  ASSERT_TRUE(stranger.ok() && expired.ok() && member.ok() && belowSub.ok());

  // The leaf is valid, but the root is sent along with it.
  net::TlsCertificate twoSent = *member;  // a good leaf, sent with the root
  twoSent.chain.push_back(ca.cert);
  // The leaf sits below an intermediate, so its path to the root has three certificates, which
  // Verify refuses.
  net::TlsCertificate threeChain = *belowSub;  // leaf and intermediate: a path of three
  threeChain.chain.push_back(sub->cert);

  struct Case {
    const char* name;
    std::optional<net::TlsCertificate> cert;
  };
  const std::vector<Case> cases = {
      {"signed by another root", *stranger},
      {"expired", *expired},
      {"two certificates sent", twoSent},
      {"chain of three", threeChain},
      {"below an intermediate, sent alone", *belowSub},
      {"no certificate", std::nullopt},
  };
  // Each case asks with its own session number, starting at 10.
  uint8_t session = 10;
  for (const Case& c : cases) {
    base::Result<proto::Status> status = Ask(c.cert, session++);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().Text();
    // Every outsider gets status code 2 with the same kOtherGroup text, whatever the cause.
    EXPECT_EQ(status->Code, 2) << c.name;
    EXPECT_EQ(status->Text, kOtherGroup) << c.name;
  }
}

}  // namespace
}  // namespace kiv::homegroup
