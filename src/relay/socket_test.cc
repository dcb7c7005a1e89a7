/*
 * Tests the relay wire helpers without a network. They cover hello serialisation and escaping,
 * case-insensitive message parsing and its single error text, the challenge digest rebuilt by
 * hand, and the identity taken from a self-signed certificate.
 */
#include "relay/socket.h"

#include <gtest/gtest.h>

#include "net/test_certs.h"

namespace kiv::relay {
namespace {

TEST(RelayHello, KeysInOrderAndEmptyOnesLeftOut) {
  Hello agent;
  agent.Type = "hello";
  agent.Role = "agent";
  agent.SPKI = "AAAA";
  agent.Name = "mac <1> & co";
  agent.TrustedEmails = {"ann@example.com"};
  agent.System = SystemInfo{};
  EXPECT_EQ(agent.JSON(),
            R"({"type":"hello","role":"agent","spki":"AAAA","name":"mac \u003c1\u003e \u0026 co",)"
            R"("trusted_emails":["ann@example.com"],"system":{"os":"","os_version":"","model":"","cpu":"",)"
            R"("ram_bytes":0,"free_disk_bytes":0,"kiv_id":"","agent_version":"","logged_in_user":""}})");
  Hello grant;
  grant.Role = "agent_ai_grant";
  grant.Viewer = "v";
  grant.Account = "a";
  grant.Revision = "r";
  // Without Type, SPKI or System only the set keys appear; LAN adds a trailing true once it is
  // set.
  EXPECT_EQ(grant.JSON(), R"({"role":"agent_ai_grant","viewer":"v","account":"a","revision":"r"})");
  grant.LAN = true;
  EXPECT_EQ(grant.JSON(), R"({"role":"agent_ai_grant","viewer":"v","account":"a","revision":"r","lan":true})");
}

TEST(RelayMessage, ReadsKnownKeysWithoutRegardToCase) {
  // TYPE and Fingerprint match despite their case; 9007199254740993 is 2^53+1, so it survives only
  // if generation is read as an exact integer.
  auto msg = ParseMessage(
      R"({"TYPE":"ok","Fingerprint":"f","group_id":"g","generation":9007199254740993,"members":["a@b.c"],)"
      R"("cas":[{"id":"ca1","certificate":"AQID"}],"kiv_id":"k","extra":{"x":1},"agent":{"name":"other"}})");
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(msg->Type, "ok");
  EXPECT_EQ(msg->Fingerprint, "f");
  EXPECT_EQ(msg->Generation, 9007199254740993);
  ASSERT_EQ(msg->CAs.size(), 1u);
  EXPECT_EQ(msg->CAs[0].ID, "ca1");
  EXPECT_EQ(msg->CAs[0].Certificate, (net::Bytes{1, 2, 3}));
  // An object under agent does not count as a named agent.
  EXPECT_FALSE(msg->AgentNamed);
  EXPECT_EQ(msg->KivID, "k");
  auto named = ParseMessage(R"({"type":"error","agent":"mac-2"})");
  ASSERT_TRUE(named.ok());
  EXPECT_TRUE(named->AgentNamed);
}

TEST(RelayMessage, InvalidJSONTexts) {
  // Covers empty and truncated input, non-object values, wrong value types, a fraction, bad
  // base64, a non-array cas, trailing text and a quoted number.
  for (const char* text : {"", "{", "[]", "\"ok\"", R"({"type":1})", R"({"generation":1.5})",
                           R"({"certificate":"not base64"})", R"({"cas":{}})", R"({"type":"ok"} x)",
                           R"({"retry_after":"5"})"}) {
    auto msg = ParseMessage(text);
    ASSERT_FALSE(msg.ok()) << text;
    EXPECT_EQ(msg.error().Text(), "relay sent invalid JSON") << text;
  }
}

TEST(RelayChallenge, DigestCoversTheExactHelloAndTheHostWithoutPort) {
  net::Bytes nonce(32, 7);
  std::string hello = R"({"type":"hello","role":"agent"})";
  net::Sha256Digest base = challengeDigest("relay.example", hello, nonce);
  // The input is rebuilt by hand: protocol, host, base64 hello hash, then 32 raw bytes of value 7.
  std::string input = "kiv-relay/2\nrelay.example\n" + net::Base64Encode(net::Sha256(net::AsBytes(hello))) + "\n" +
                      std::string(32, '\x07');
  EXPECT_EQ(base, net::Sha256(net::AsBytes(input)));
  std::string changed = hello;
  changed[2] = 'T';
  EXPECT_NE(challengeDigest("relay.example", changed, nonce), base);
  // A port on the host changes the digest, so the caller must pass the host without one.
  EXPECT_NE(challengeDigest("relay.example:4223", hello, nonce), base);
  nonce[31] = 8;
  EXPECT_NE(challengeDigest("relay.example", hello, nonce), base);
}

TEST(RelayIdentity, FromTheAgentCertificate) {
  net::CertOptions opts;
  auto cert = net::SelfSigned(opts);
  ASSERT_TRUE(cert.ok());
  auto id = IdentityOf(*cert);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->SPKI, cert->Leaf().SpkiDer());
  EXPECT_EQ(id->Fingerprint(), cert->Leaf().PublicKeyFingerprint());
  // The signature is over the digest as given, so the key verifies it unhashed.
  net::Sha256Digest digest = challengeDigest("h", "{}", net::Bytes(32));
  auto sig = id->Signer.SignDigest(digest);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(cert->Leaf().Key().VerifyDigest(digest, *sig));

  // A missing key and an empty chain both give the same error.
  net::TlsCertificate noKey{cert->chain, {}};
  EXPECT_EQ(IdentityOf(noKey).error().Text(), "identity has no usable key");
  net::TlsCertificate noChain{{}, cert->key};
  EXPECT_EQ(IdentityOf(noChain).error().Text(), "identity has no usable key");
}

}  // namespace
}  // namespace kiv::relay
