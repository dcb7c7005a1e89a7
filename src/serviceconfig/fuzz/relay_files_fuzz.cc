// libFuzzer target: the relay folder's files and relay-config's deployment
// file. The input is three pieces, each after a two-byte length:
// settings.json, relay-cas.json and a deployment file (or setup
// configuration), an absent piece leaving its file out. The store opens the
// folder, and the deployment is read and applied. A crash, a sanitizer
// report, a store whose settings break their own rules or do not read back
// as written, an error text that holds the deployment's token, or a folder
// the store wrote that it cannot open again as it left it, is a finding.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "net/fuzz/seeds.h"
#include "serviceconfig/deploy.h"
#include "serviceconfig/settings.h"
#include "serviceconfig/store.h"

namespace {

namespace sc = kiv::serviceconfig;
using kiv::net::fuzz::NextPiece;
using kiv::net::fuzz::Pieces;

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::string kPin(64, 'a');
const std::string kAgent = "relay.example.com:4223#" + kPin + "!tok-1";

// The test suites' files.
kiv::net::fuzz::Seeds MakeSeeds() {
  const std::string relay = R"({"Revision": 4, "Relay": {"Address": "relay.example.com:4223", "Pin": ")" + kPin +
                            R"(", "Enroll": "", "Emails": ["ann@example.com"]}})";
  const std::string mixed = R"({"revision": 9, "PORT": 1, "Port": 2, "banner": null, "timeoutseconds": 60,
      "Unknown": {"x": [1]}, "viewers": [{"name": "Ann", "fingerprint": ")" +
                            std::string(64, 'b') + R"(", "lastseen": "2026-01-02T03:04:05Z"}, null]})";
  const std::string cas = R"({"Group":"g\u003c1\u003e","Generation":9,"Certificates":["AQI="],)"
                          R"("Members":["ann@example.com","a\u0026b@example.com"]})";
  const std::string deploy = R"({"relay_agent_string":")" + kAgent + R"(","trusted_emails":["Bob@X.org"]})";
  const std::string add = "\xEF\xBB\xBF" R"({"Relay_Agent_STRING":")" + kAgent +
                          R"(","Add_Trusted_Emails":["Bob@X.org"]})";
  const std::string other = R"({"relay_agent_string":"other.example.com:1#)" + std::string(64, 'c') +
                            R"(!tok-2","trusted_emails":[]})";
  const std::string cfg = "\xEF\xBB\xBF; a comment\n[KIV-Remote]\r\n  Relay_Agent_String = " + kAgent +
                          "  \r\ncompany_name=First\n[users]\n#anna@x.org\nbob@Example.ORG\n[ Options ]\n"
                          "Sound = ON\nvideo=Off\n";
  return {
      {"defaults", Pieces({"{}", "", deploy})},
      {"relay_add", Pieces({relay, cas, add})},
      {"relay_other", Pieces({relay, cas, other})},
      {"mixed_cfg", Pieces({mixed, cas, cfg})},
      {"bad_port", Pieces({R"({"Port": 30.5})", "garbage", R"({"relay_agent_string":7})"})},
      {"home", Pieces({R"({"Home": {"RootDER": "AQID", "LeafDER": "BAUG"}})", "[]", "[options]\nsound=yes\n"})},
  };
}

std::string g_folder;

void WriteFile(const std::string& name, std::span<const uint8_t> bytes) {
  std::ofstream(g_folder + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Token(const sc::Deployment& d) {
  const size_t bang = d.RelayAgentString.rfind('!');
  return bang == std::string::npos ? std::string() : d.RelayAgentString.substr(bang + 1);
}

void CheckNoToken(const kiv::base::Error& err, const std::string& token) {
  if (err && token.size() >= 4) Check(err.Text().find(token) == std::string::npos);
}

// The deployment the data asks for, in either file form.
kiv::base::Result<sc::Deployment> ReadEither(std::string_view data) {
  if (sc::IsDeploymentFile(data)) return sc::ReadDeployment(data);
  auto cfg = sc::ReadSetupCfg(data);
  if (!cfg.ok()) return cfg.error();
  return sc::DeploymentOf(*cfg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  char pattern[] = "/tmp/kiv-fuzz-relay-XXXXXX";
  Check(::mkdtemp(pattern) != nullptr);
  g_folder = std::string(pattern) + "/relay";
  std::atexit([] { std::filesystem::remove_all(std::filesystem::path(g_folder).parent_path()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::filesystem::remove_all(g_folder);
  Check(::mkdir(g_folder.c_str(), 0700) == 0);
  std::span<const uint8_t> in(data, size);
  std::span<const uint8_t> settings, cas, deployment;
  if (NextPiece(in, settings)) WriteFile(std::string(sc::kSettingsFile), settings);
  if (NextPiece(in, cas)) WriteFile(std::string(sc::kCASetFile), cas);
  const bool deploys = NextPiece(in, deployment);

  sc::Opened opened = sc::Open(g_folder);
  if (!opened.store) return 0;
  sc::Store& store = *opened.store;
  const sc::Settings s = store.Snapshot();
  Check(!sc::Validate(s));
  auto back = sc::DecodeSettings(sc::EncodeSettings(s));
  Check(back.ok() && *back == s);
  (void)store.RelayConfig();
  (void)store.Members();

  if (!deploys) return 0;
  const std::string_view text(reinterpret_cast<const char*>(deployment.data()), deployment.size());
  auto d = ReadEither(text);
  if (!d.ok()) return 0;
  const std::string token = Token(*d);
  auto relay = sc::relay(*d);
  if (!relay.ok()) CheckNoToken(relay.error(), token);
  auto changed = store.DeployRelay(s.Revision, *d);
  if (!changed.ok()) {
    CheckNoToken(changed.error(), token);
    return 0;
  }
  // What the store wrote opens again as the store holds it.
  sc::Opened again = sc::Open(g_folder);
  Check(again.store != nullptr);
  Check(again.store->Snapshot() == store.Snapshot());
  const sc::CAGenerationInfo was = store.CAGeneration(), is = again.store->CAGeneration();
  Check(was.Group == is.Group && was.Generation == is.Generation);
  Check(again.store->Members() == store.Members());
  return 0;
}
