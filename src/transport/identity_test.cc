#include "transport/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/tls.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fresh folder standing in for $HOME, removed afterwards.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kiv-identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home = pattern;
    dir = home + "/Library/Application Support/KivRemote";
    pem = dir + "/agent.pem";
  }
  void TearDown() override { fs::remove_all(home); }

  std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void Put(const std::string& path, const std::string& text) {
    ASSERT_FALSE(base::MakeDirs(fs::path(path).parent_path().string()));
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string home;
  std::string dir;
  std::string pem;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs a shell command and returns its standard output, or nullopt when it
// failed.
std::optional<std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The key fingerprint of the first certificate in a PEM file, as the
// openssl command line computes it: SHA-256 of the DER SubjectPublicKeyInfo.
std::optional<std::string> OpensslKeyFingerprint(const std::string& path) {
  std::optional<std::string> out = Shell("openssl x509 -in '" + path +
                                         "' -noout -pubkey | openssl pkey -pubin -outform DER | "
                                         "openssl dgst -sha256 -r");
  if (!out || out->size() < 64) return std::nullopt;
  return out->substr(0, 64);
}

bool OpensslAvailable() { return Shell("openssl version >/dev/null 2>&1").has_value(); }

TEST_F(IdentityTest, FirstStartCreatesTheIdentity) {
  const net::WallTime before = base::WallNow();
  base::Result<net::TlsServerConfig> config = AgentTLS(dir, "mac-mini");
  const net::WallTime after = base::WallNow();
  ASSERT_TRUE(config.ok()) << config.error().Text();

  EXPECT_EQ(ModeOf(pem), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"agent.pem"}) << "no temporary file stays behind";

  const net::Certificate& cert = config->certificate.Leaf();
  ASSERT_EQ(config->certificate.chain.size(), 1u);
  EXPECT_EQ(cert.SubjectCommonName(), "mac-mini");
  EXPECT_EQ(cert.DnsNames(), std::vector<std::string>{"mac-mini"});
  EXPECT_EQ(cert.ExtKeyUsages(), std::vector<std::string>{std::string(net::kOidServerAuth)});
  EXPECT_TRUE(cert.HasKeyUsage());
  EXPECT_EQ(cert.KeyUsageBits(), uint32_t{net::kKeyUsageDigitalSignature});
  EXPECT_EQ(cert.Key().CurveName(), "P-256");
  EXPECT_EQ(cert.IssuerDer(), cert.SubjectDer());
  EXPECT_TRUE(cert.CheckSignature(cert.Key()));
  EXPECT_LE(cert.Serial().size(), 16u);
  EXPECT_TRUE(cert.Key() == config->certificate.key.Public());

  // Validity: from 5 minutes before creation for 10 calendar years (the
  // certificate keeps whole seconds).
  EXPECT_GE(cert.NotBefore(), before - 5min - 1s);
  EXPECT_LE(cert.NotBefore(), after - 5min);
  const auto tenYears = std::chrono::years(10);
  EXPECT_GE(cert.NotAfter(), before + tenYears - 3 * 24h);
  EXPECT_LE(cert.NotAfter(), after + tenYears + 3 * 24h);
  const std::chrono::year_month_day made(std::chrono::floor<std::chrono::days>(before));
  const std::chrono::year_month_day ends(std::chrono::floor<std::chrono::days>(cert.NotAfter()));
  EXPECT_EQ(int(ends.year()), int(made.year()) + 10);

  EXPECT_EQ(config->alpn, (std::vector<std::string>{"kiv-remote/48", "kiv-remote-update/1"}));
  EXPECT_EQ(config->clientAuth, net::ClientAuth::kNone);

  // The file is two bare PEM blocks, certificate first.
  const std::string text = Slurp(pem);
  EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(text.find("-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n"), std::string::npos);

  // Later starts load the same identity and never touch the file.
  base::Result<net::TlsServerConfig> again = AgentTLS(dir, "renamed-mac");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(again->certificate.Leaf() == cert);
  EXPECT_EQ(*KivID(*again), *KivID(*config));
  EXPECT_EQ(Slurp(pem), text);
}

TEST_F(IdentityTest, KivIdMatchesTheOpensslFingerprint) {
  if (!OpensslAvailable()) GTEST_SKIP() << "openssl unavailable";
  // A key the openssl command line made, loaded as the agent's identity.
  const std::string key = home + "/key.pem";
  const std::string cert = home + "/cert.pem";
  ASSERT_TRUE(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=known "
                    "-days 2 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null"));
  Put(pem, Slurp(cert) + Slurp(key));
  base::Result<net::TlsServerConfig> known = AgentTLS(dir, "ignored");
  ASSERT_TRUE(known.ok()) << known.error().Text();
  std::optional<std::string> fingerprint = OpensslKeyFingerprint(pem);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*KivID(*known), fingerprint->substr(0, 3) + "-" + fingerprint->substr(3, 3));
  EXPECT_EQ(known->certificate.Leaf().PublicKeyFingerprint(), *fingerprint);

  // And one the agent made itself.
  fs::remove(pem);
  base::Result<net::TlsServerConfig> own = AgentTLS(dir, "mac");
  ASSERT_TRUE(own.ok()) << own.error().Text();
  fingerprint = OpensslKeyFingerprint(pem);
  ASSERT_TRUE(fingerprint);
  const std::string id = *KivID(*own);
  EXPECT_EQ(id.size(), 7u);
  EXPECT_EQ(id, fingerprint->substr(0, 3) + "-" + fingerprint->substr(3, 3));
}

TEST_F(IdentityTest, KivIdNeedsACertificate) {
  const base::Result<std::string> id = KivID(net::TlsServerConfig{});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().Text(), "transport: the TLS configuration holds no certificate");
}

TEST_F(IdentityTest, BrokenFileIsRefusedAndLeftAlone) {
  net::CertOptions opts;
  base::Result<net::TlsCertificate> one = net::SelfSigned(opts);
  base::Result<net::TlsCertificate> other = net::SelfSigned(opts);
  ASSERT_TRUE(one.ok() && other.ok());
  const std::string certPem = one->Leaf().Pem();
  const std::string keyPem = one->key.Pkcs8Pem();
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"certificate only", certPem, "agent identity: tls: failed to find any PEM data in key input"},
      {"key only", keyPem, "agent identity: tls: failed to find any PEM data in certificate input"},
      {"empty", "", "agent identity: tls: failed to find any PEM data in certificate input"},
      {"another key", certPem + other->key.Pkcs8Pem(), "agent identity: tls: private key does not match public key"},
      {"cut short", (certPem + keyPem).substr(0, certPem.size() + 40), ""},
      {"garbage", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(pem, c.text);
    base::Result<net::TlsServerConfig> config = AgentTLS(dir, "mac");
    ASSERT_FALSE(config.ok());
    if (c.error.empty()) {
      EXPECT_EQ(config.error().Text().rfind("agent identity: ", 0), 0u) << config.error().Text();
    } else {
      EXPECT_EQ(config.error().Text(), c.error);
    }
    EXPECT_EQ(Slurp(pem), c.text) << "a broken identity is never replaced";
  }
}

TEST_F(IdentityTest, FileSystemErrorsAreReturnedAsTheyAre) {
  ASSERT_FALSE(base::MakeDirs(pem));
  base::Result<net::TlsServerConfig> unreadable = AgentTLS(dir, "mac");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Text(), "open " + pem + ": not a regular file");

  Put(home + "/file", "x");
  base::Result<net::TlsServerConfig> noFolder = AgentTLS(home + "/file/KivRemote", "mac");
  ASSERT_FALSE(noFolder.ok());
  EXPECT_EQ(noFolder.error().Text().rfind("mkdir " + home + "/file", 0), 0u) << noFolder.error().Text();
}

// A FIFO or a link in place of the identity is refused at once:
// opening a FIFO used to wait for a writer for ever.
TEST_F(IdentityTest, AnythingButARegularFileIsRefusedWithoutWaiting) {
  const std::string real = home + "/real.pem";
  ASSERT_TRUE(AgentTLS(home, "mac").ok());
  ASSERT_EQ(::rename((home + "/agent.pem").c_str(), real.c_str()), 0);
  struct Case {
    const char* what;
    std::function<int()> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { return ::mkfifo(pem.c_str(), 0600); }},
      {"link to a valid identity", [&] { return ::symlink(real.c_str(), pem.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(base::MakeDirs(dir));
    ::unlink(pem.c_str());
    ASSERT_EQ(c.make(), 0);
    std::packaged_task<base::Result<net::TlsServerConfig>()> task([this] { return AgentTLS(dir, "mac"); });
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    if (result.wait_for(5s) != std::future_status::ready) {
      // Lets the stuck open of the FIFO go before failing.
      const int fd = ::open(pem.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      result.wait();
      ADD_FAILURE() << "AgentTLS waits on a " << c.what;
      continue;
    }
    base::Result<net::TlsServerConfig> loaded = result.get();
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().Text(), "open " + pem + ": not a regular file");
  }
}

// A start killed while it wrote the identity leaves its temporary file, a
// whole private key; the next start removes it, unless a writer is at work.
TEST_F(IdentityTest, StaleTemporaryFilesAreRemovedAtStart) {
  const std::string stale = dir + "/.agent.pem.tmp-a1B2c3";
  const std::vector<std::string> kept = {dir + "/.agent.pem.tmp-", dir + "/agent.pem.tmp-x",
                                         dir + "/.settings-1.json"};
  Put(stale, "-----BEGIN PRIVATE KEY-----\n");
  for (const std::string& path : kept) Put(path, "x");
  {
    const base::TempGuard writerAtWork(dir);
    ASSERT_TRUE(AgentTLS(dir, "mac").ok());
    EXPECT_TRUE(fs::exists(stale)) << "a live writer's file was removed";
  }
  ASSERT_TRUE(AgentTLS(dir, "mac").ok());
  EXPECT_FALSE(fs::exists(stale));
  for (const std::string& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// Several processes starting at the same moment all end up with the one
// identity that was created first.
TEST_F(IdentityTest, ConcurrentStartsShareOneIdentity) {
  constexpr int kRounds = 5;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = home + "/round" + std::to_string(round);
    int start[2];
    int results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        char go;
        static_cast<void>(::read(start[0], &go, 1));
        base::Result<net::TlsServerConfig> config = AgentTLS(folder, "mac");
        std::string line = config.ok() ? config->certificate.Leaf().PublicKeyFingerprint() : "error";
        line += "\n";
        static_cast<void>(::write(results[1], line.data(), line.size()));
        ::_exit(config.ok() ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(start[1]);  // every child starts now
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(results[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(results[0]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines;
    std::stringstream stream(out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), size_t{kProcesses}) << out;
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 1u) << out;

    base::Result<net::TlsServerConfig> later = AgentTLS(folder, "mac");
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->certificate.Leaf().PublicKeyFingerprint(), lines.front());
    EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "agent.pem");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

// Viewers reach the identity over TLS 1.3 with the session or the update
// protocol and can pin its key.
TEST_F(IdentityTest, ServesTlsWithTheIdentityAndProtocols) {
  base::Result<net::TlsServerConfig> config = AgentTLS(dir, "mac");
  ASSERT_TRUE(config.ok()) << config.error().Text();
  for (const std::string& offered : {std::string("kiv-remote-update/1"), SessionProtocol()}) {
    SCOPED_TRACE(offered);
    auto listener = net::ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(listener.ok());
    auto server = std::async(std::launch::async, [&]() -> std::string {
      auto conn = (*listener)->Accept();
      if (!conn.ok()) return conn.error().Text();
      auto tls = net::TlsConn::Server(std::move(*conn), *config);
      static_cast<void>(tls->SetDeadline(net::After(10s)));
      if (base::Error err = tls->Handshake()) return err.Text();
      return tls->NegotiatedProtocol();
    });
    net::TlsClientConfig client;
    client.alpn = {offered};
    client.verifyPeer = net::PinPublicKey(config->certificate.Leaf().PublicKeyFingerprint());
    auto tcp = net::DialTcp("127.0.0.1:" + std::to_string((*listener)->Port()), net::After(5s));
    ASSERT_TRUE(tcp.ok());
    auto tls = net::TlsConn::Client(std::move(*tcp), client);
    ASSERT_FALSE(tls->SetDeadline(net::After(10s)));
    EXPECT_FALSE(tls->Handshake());
    EXPECT_EQ(server.get(), offered);
    EXPECT_EQ(tls->NegotiatedProtocol(), offered);
  }
}

}  // namespace
}  // namespace kiv::transport
