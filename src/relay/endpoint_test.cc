/*
 * Tests agent-string, endpoint and pin parsing. It covers normalising a good string, which message
 * wins when several parts are bad, token limits, host and port bounds, and the accepted pin forms.
 * The expected messages are repeated as literals, so changing a message in endpoint.cc makes these
 * tests fail.
 */
#include "relay/endpoint.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kiv::relay {
namespace {

const std::string kPinHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char kLook[] = "the agent string must look like HOST:4223#PIN!TOKEN";
const char kViewer[] =
    "this is a viewer's relay string; a computer needs the agent string of its group, HOST:4223#PIN!TOKEN";
const char kNoToken[] = "the agent string has no group token";
const char kBadToken[] = "the agent string has an invalid group token";
const char kAddress[] = "the relay address must be HOST:PORT";
const char kPin[] = "the relay pin must be sha256: followed by 64 hexadecimal characters";

// Casting to unsigned char before std::toupper avoids undefined behaviour for bytes above 0x7F.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(AgentStringTest, ParsesAndNormalises) {
  // Outer whitespace is trimmed, host and pin are lowered, the port's leading zero is dropped, and
  // the token is trimmed but keeps its case.
  auto parsed = ParseAgentString("  Relay.Example.COM:04223#sha256:" + Upper(kPinHex) + "! tok-EN_1 \n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_EQ(parsed->endpoint.Host, "relay.example.com");
  EXPECT_EQ(parsed->endpoint.Port, 4223);
  EXPECT_EQ(parsed->endpoint.Pin, kPinHex);
  EXPECT_EQ(parsed->token, "tok-EN_1");
  EXPECT_EQ(parsed->endpoint.Address(), "relay.example.com:4223");
  EXPECT_EQ(parsed->endpoint.url(), "wss://relay.example.com:4223/relay/v1");
}

TEST(AgentStringTest, ErrorsComeInOrder) {
  // good has no "!", so it alone gets the viewer-string message. Appending "!" and a token lets
  // each later case test a single check.
  const std::string good = "relay:4223#" + kPinHex;
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", kLook},
      {"relay:4223" + kPinHex + "!tok", kLook},
      {good, kViewer},
      {"no-hash-and-no-bang", kLook},
      {good + "!", kNoToken},
      {good + "!   \t", kNoToken},
      {good + "!" + std::string(257, 'a'), kNoToken},
      {good + "!to ken", kBadToken},
      {good + "!tok\x01", kBadToken},
      {good + "!t\xc3\xa9", kBadToken},
      // The token is judged before the address and the pin.
      {"[::1]:4223#bad!to ken", kBadToken},
      {"[::1]:4223#" + kPinHex + "!tok", kAddress},
      {"relay:4223#SHA256:" + kPinHex + "!tok", kPin},
  };
  for (const Case& c : cases) {
    auto parsed = ParseAgentString(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().Text(), c.want) << c.text;
  }
}

TEST(AgentStringTest, TokenLimits) {
  const std::string prefix = "relay:4223#" + kPinHex + "!";
  // 256 bytes is the longest token accepted; 257 bytes gives the no-token message in the test
  // above.
  auto longest = ParseAgentString(prefix + std::string(256, '~'));
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->token.size(), 256u);
  auto punctuation = ParseAgentString(prefix + "!#:@");
  ASSERT_TRUE(punctuation.ok());
  EXPECT_EQ(punctuation->token, "!#:@");
  // Only the first "!" splits; later ones belong to the token.
  auto bangs = ParseAgentString(prefix + "tok!more");
  ASSERT_TRUE(bangs.ok());
  EXPECT_EQ(bangs->token, "tok!more");
}

// Hosts are judged only by their bytes and length, so "..-a" passes. Both IPv6 forms fail on their
// brackets or colons. The trailing space in the last case is trimmed.
TEST(EndpointTest, Addresses) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"192.0.2.7:443", true, "192.0.2.7", 443},
      {"host:1", true, "host", 1},
      {"host:65535", true, "host", 65535},
      {"host:0000080", true, "host", 80},
      {"..-a:80", true, "..-a", 80},  // labels are not judged
      {std::string(253, 'a') + ":80", true, std::string(253, 'a'), 80},
      {std::string(254, 'a') + ":80", false, "", 0},
      {"[::1]:4223", false, "", 0},
      {"::1:4223", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:99999999999999999999", false, "", 0},
      {":4223", false, "", 0},
      {"host", false, "", 0},
      {"host:", false, "", 0},
      {"host:+80", false, "", 0},
      {"host:-1", false, "", 0},
      {"my_host:80", false, "", 0},
      {"h\xc3\xa9:80", false, "", 0},
      {"host:80 ", true, "host", 80},
  };
  for (const Case& c : cases) {
    auto parsed = ParseEndpoint(c.address, kPinHex);
    ASSERT_EQ(parsed.ok(), c.ok) << c.address;
    if (!c.ok) {
      EXPECT_EQ(parsed.error().Text(), kAddress) << c.address;
      continue;
    }
    EXPECT_EQ(parsed->Host, c.host);
    EXPECT_EQ(parsed->Port, c.port);
  }
}

TEST(EndpointTest, PinErrorComesAfterAddress) {
  // "host:0" fails on the port before the pin is looked at; with a valid port, the same bad pin
  // gives the pin message.
  EXPECT_EQ(ParseEndpoint("host:0", "nope").error().Text(), kAddress);
  EXPECT_EQ(ParseEndpoint("host:1", "nope").error().Text(), kPin);
}

// Every accepted form normalises to kPinHex. "SHA256:" fails because the prefix is matched
// case-sensitively, and a doubled prefix fails because only one is removed.
TEST(PinTest, Forms) {
  struct Case {
    std::string pin;
    bool ok;
  } cases[] = {
      {kPinHex, true},
      {"sha256:" + kPinHex, true},
      {" \tsha256:" + Upper(kPinHex) + " ", true},
      {Upper(kPinHex), true},
      {"SHA256:" + kPinHex, false},
      {"sha256:", false},
      {"sha256", false},
      {"", false},
      {kPinHex.substr(1), false},
      {kPinHex + "00", false},
      {kPinHex.substr(2) + "zz", false},
      {"sha256:sha256:" + kPinHex, false},
  };
  for (const Case& c : cases) {
    auto parsed = ParsePin(c.pin);
    ASSERT_EQ(parsed.ok(), c.ok) << c.pin;
    if (c.ok) {
      EXPECT_EQ(*parsed, kPinHex);
    } else {
      EXPECT_EQ(parsed.error().Text(), kPin);
    }
  }
}

TEST(FingerprintTest, IsLowerHexSha256) {
  // Compares against a fixed digest of "abc" to show that Fingerprint gives lower-case
  // hexadecimal.
  EXPECT_EQ(Fingerprint(net::AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kiv::relay
