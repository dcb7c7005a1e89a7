/*
 * Exercises the two deployment readers, the form chooser and relay(). ReadDeployment cases check
 * that every structural fault shares one text, which forms are accepted, and that content faults
 * neither give the detail nor echo the token. ReadSetupCfg cases trace sections, comments and
 * users and the line numbers in its errors. DeploymentOf turns a parsed setup configuration into a
 * deployment, and relay() is checked for canonical address, pin, token and sorted emails.
 */
#include "serviceconfig/deploy.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::serviceconfig {
namespace {

const std::string kPin(64, 'a');
// The agent string joins "host:port", "#", the 64-digit pin, "!" and the token, the layout the
// cases below vary.
const std::string kAgent = "relay.example.com:4223#" + kPin + "!tok-1";
const std::string kStructural =
    "invalid configuration file: expected relay_agent_string and optional trusted_emails or add_trusted_emails";

// Wraps member text in braces so cases can be built from pieces; Json(Agent()) is the smallest
// accepted deployment.
std::string Json(const std::string& members) { return "{" + members + "}"; }
std::string Agent() { return "\"relay_agent_string\":\"" + kAgent + "\""; }

TEST(ReadDeploymentTest, StructuralFaultsShareOneText) {
  // One case per structural fault: empty input, a non-object, no agent, a null or numeric agent,
  // an unknown key, text or a second object after the first, a non-string or null list, a string
  // instead of a list, both lists at once, and a file one byte over kMaxDeploymentBytes.
  const std::string cases[] = {
      "",
      "[]",
      Json(""),
      Json("\"relay_agent_string\":null"),
      Json(Agent() + ",\"other\":1"),
      Json(Agent()) + " x",
      Json(Agent()) + Json(Agent()),
      Json(Agent() + ",\"trusted_emails\":[\"a@x.org\",3]"),
      Json(Agent() + ",\"trusted_emails\":null"),
      Json(Agent() + ",\"add_trusted_emails\":null"),
      Json(Agent() + ",\"add_trusted_emails\":\"a@x.org\""),
      Json(Agent() + ",\"trusted_emails\":[],\"add_trusted_emails\":[]"),
      Json("\"relay_agent_string\":7"),
      Json(Agent()) + std::string(kMaxDeploymentBytes + 1 - Json(Agent()).size(), ' '),
  };
  for (const auto& text : cases) {
    auto d = ReadDeployment(text);
    // Only the first 80 bytes are printed, since the oversize case is 65537 bytes long.
    ASSERT_FALSE(d.ok()) << text.substr(0, 80);
    EXPECT_EQ(d.error().Text(), kStructural) << text.substr(0, 80);
  }
}

TEST(ReadDeploymentTest, AcceptedForms) {
  const std::string full = Json(Agent());
  // Padding with blanks to exactly kMaxDeploymentBytes is still read, so the limit is inclusive.
  auto atLimit = ReadDeployment(full + std::string(kMaxDeploymentBytes - full.size(), ' '));
  EXPECT_TRUE(atLimit.ok());

  // A byte-order mark, mixed-case key names and an add list together; the add list sets KeepEmails
  // and keeps the addresses as written, canonical forms coming only from relay().
  auto bom = ReadDeployment("\xEF\xBB\xBF" + Json("\"Relay_Agent_STRING\":\"" + kAgent +
                                                   "\",\"Add_Trusted_Emails\":[\"Bob@X.org\"]"));
  ASSERT_TRUE(bom.ok()) << bom.error().Text();
  EXPECT_TRUE(bom->KeepEmails);
  EXPECT_EQ(bom->AddEmails, std::vector<std::string>{"Bob@X.org"});

  // An empty trusted_emails list is a replacement, not an absence: KeepEmails stays false, so
  // applying it clears the stored list.
  auto cleared = ReadDeployment(Json(Agent() + ",\"trusted_emails\":[]"));
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->KeepEmails);
  EXPECT_TRUE(cleared->TrustedEmails.empty());
}

TEST(ReadDeploymentTest, ContentFaultsHideTheDetail) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The first string has no "!token" part; the second has a blank in the host. Neither error text
  // may include the token.
  const Case cases[] = {
      // A viewer's relay string has no token.
      {Json("\"relay_agent_string\":\"relay.example.com:4223#" + kPin + "\""), "invalid relay agent string"},
      {Json("\"relay_agent_string\":\"relay example:4223#" + kPin + "!secret-token\""),
       "invalid relay agent string"},
      {Json(Agent() + ",\"trusted_emails\":[\"not an address\"]"), "invalid trusted email list"},
  };
  for (const auto& c : cases) {
    auto d = ReadDeployment(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.want);
    EXPECT_EQ(d.error().Text().find("secret-token"), std::string::npos);
  }
}

TEST(ReadSetupCfgTest, ReadsSectionsCommentsAndUsers) {
  const std::string text =
      "\xEF\xBB\xBF; a comment\n"
      "relay_agent_string = ignored before any section\n"
      "[KIV-Remote]\r\n"
      "  Relay_Agent_String = " + kAgent + "  \r\n"
      "# relay_agent_string = commented\n"
      "company_name=First\n"
      "[users]\n"
      "#anna@x.org\n"
      "# a remark\n"
      "\u200Bbob@Example.ORG\u200D\n"
      "[ Options ]\n"
      "Sound = ON\n"
      "video=Off\n"
      "[other]\n"
      "whatever\n"
      "[kiv-remote]\n"
      "company_name = Second\n"
      "[USERS]\n"
      "bob@example.org\n"
      "carl@x.org\n";
  auto cfg = ReadSetupCfg(text);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->RelayAgentString, kAgent);
  EXPECT_EQ(cfg->CompanyName, "Second");
  ASSERT_TRUE(cfg->Users.has_value());
  EXPECT_EQ(*cfg->Users, (std::vector<std::string>{"#anna@x.org", "bob@example.org", "carl@x.org"}));
  ASSERT_TRUE(cfg->Options.has_value());
  EXPECT_EQ(*cfg->Options, (std::map<std::string, bool>{{"sound", true}, {"video", false}}));

  // DeploymentOf never replaces the list: the three users go to AddEmails with KeepEmails set.
  auto d = DeploymentOf(*cfg);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->KeepEmails);
  EXPECT_EQ(d->AddEmails.size(), 3u);

  // Without [users] or [options] both optionals stay empty, and a last line without a line break
  // is still read.
  auto bare = ReadSetupCfg("[kiv-remote]\nrelay_agent_string=" + kAgent);
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->Users.has_value());
  EXPECT_FALSE(bare->Options.has_value());
}

TEST(ReadSetupCfgTest, ErrorsNameTheLine) {
  std::string many = "[users]\n";
  for (int i = 0; i < 65; ++i) many += "u" + std::to_string(i) + "@x.org\n";
  struct Case {
    std::string text;
    std::string want;
  };
  // Line numbers count from 1 over every line, header and blank lines included; the repeated sound
  // key is caught across two [options] sections regardless of case.
  const Case cases[] = {
      {"[options]\nsound=yes\n", "[options], line 2: \"sound=yes\" is not key=on or key=off"},
      {"[options]\n\nbad-key=on\n", "[options], line 3: \"bad-key=on\" is not key=on or key=off"},
      {"[options]\nnovalue\n", "[options], line 2: \"novalue\" is not key=on or key=off"},
      {"[options]\nSound=on\n[options]\nsound=off\n", "[options], line 4: sound is set twice"},
      {"[users]\nanna@x.org bob@x.org\n", "[users], line 2: \"anna@x.org bob@x.org\" is not one email address"},
      {many, "[users]: too many trusted email addresses"},
      {std::string(kMaxDeploymentBytes + 1, ';'), "the cfg is larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    auto cfg = ReadSetupCfg(c.text);
    ASSERT_FALSE(cfg.ok()) << c.want;
    // Only the prefix is compared, so each text may go on past what is listed.
    EXPECT_EQ(cfg.error().Text().substr(0, c.want.size()), c.want);
  }
  // Reading succeeds without an agent string; only DeploymentOf reports it missing.
  auto none = ReadSetupCfg("[kiv-remote]\ncompany_name=x\n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(DeploymentOf(*none).error().Text(), "the cfg has no relay_agent_string in [kiv-remote]");
}

TEST(DeploymentFileTest, FormIsChosenByTheFirstByte) {
  // A byte-order mark, blank, CR, LF and tab are skipped first; only the next byte counts,
  // whatever follows, and empty input is a setup configuration.
  EXPECT_TRUE(IsDeploymentFile("\xEF\xBB\xBF \r\n\t{\"x\":1}"));
  EXPECT_TRUE(IsDeploymentFile("{[kiv-remote]"));
  EXPECT_FALSE(IsDeploymentFile("[kiv-remote]\n{"));
  EXPECT_FALSE(IsDeploymentFile(""));
}

TEST(RelayOfDeploymentTest, SortsCanonicalAddresses) {
  Deployment d;
  // relay() lowers the host, drops the port's leading zero, removes the "sha256:" prefix and
  // lowers the pin, so 64 'A's become kPin, and takes the text after '!' as the token.
  d.RelayAgentString = "Relay.Example.COM:04223#sha256:" + std::string(64, 'A') + "!t";
  d.TrustedEmails = {"zed@X.org", "Amy@x.org", "zed@x.ORG"};
  auto r = relay(d);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Address, "relay.example.com:4223");
  EXPECT_EQ(r->Pin, kPin);
  EXPECT_EQ(r->Token, "t");
  EXPECT_EQ(r->Emails, (std::vector<std::string>{"Amy@x.org", "zed@x.org"}));
}

}  // namespace
}  // namespace kiv::serviceconfig
