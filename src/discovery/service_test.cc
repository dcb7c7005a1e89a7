/*
 * Checks the TXT record built from a Service byte for byte, the order of its keys, and the item
 * and record limits with their error texts. It also checks how descriptions are cut into pieces at
 * character boundaries.
 */
#include "discovery/service.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The items of a TXT record, each read back through its length byte.
std::vector<std::string> items(const std::string& record) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < record.size()) {
    // The length byte is read as unsigned, so that lengths of 128 to 255 do not turn negative.
    std::size_t length = static_cast<unsigned char>(record[at]);
    out.push_back(record.substr(at + 1, length));
    at += 1 + length;
  }
  EXPECT_EQ(at, record.size()) << "the last length byte runs past the record";
  return out;
}

std::vector<std::string> keys(const std::vector<TxtPair>& pairs) {
  std::vector<std::string> out;
  for (const TxtPair& pair : pairs) out.push_back(pair.Key);
  return out;
}

// A Service with every field set except Description, HomeGroup and Addrs, which the tests extend
// as they need.
Service mini() {
  Service s;
  s.Instance = "mini";
  s.HostName = "mini";
  s.UserName = "ada";
  s.Version = "1.4.0";
  s.KivID = "K7QX-2PLM";
  s.Port = 5900;
  return s;
}

TEST(TxtRecordTest, BytesOfAFullRecord) {
  Service s = mini();
  s.HomeGroup = "hg-42";
  s.Description = "desk";
  s.Addrs = {"192.168.1.20", "fe80::1"};
  base::Result<std::string> record = txtRecord(txtPairs(s));
  ASSERT_TRUE(record.ok()) << record.error().Text();
  // Each escape is the length of the item after it, for example \x09 for the nine bytes of
  // "host=mini". The literals are split after \x0a, \x12 and \x0d because a following hex digit
  // such as d or a would otherwise become part of the escape.
  std::string want =
      "\x09host=mini\x08user=ada\x0dversion=1.4.0\x09port=5900\x0bprotocol=48"
      "\x10kiv-id=K7QX-2PLM\x10home-group=hg-42\x0a"
      "desc0=desk\x12"
      "addr0=192.168.1.20\x0d"
      "addr1=fe80::1";
  EXPECT_EQ(*record, want);
}

TEST(TxtRecordTest, KeysInOrderAndEmptyValues) {
  struct Case {
    const char* name;
    Service service;
    std::vector<std::string> keys;
  };
  Service noGroup = mini();
  noGroup.Addrs = {"10.0.0.2", "2001:db8::2"};
  Service withGroup = noGroup;
  withGroup.HomeGroup = "hg";
  Service longDesc = mini();
  longDesc.Description = std::string(450, 'd');
  // The 450-byte description yields pieces of 200, 200 and 50 bytes, hence the keys desc0 to
  // desc2.
  std::vector<Case> cases = {
      {"without home group",
       noGroup,
       {"host", "user", "version", "port", "protocol", "kiv-id", "desc0", "addr0", "addr1"}},
      {"with home group",
       withGroup,
       {"host", "user", "version", "port", "protocol", "kiv-id", "home-group", "desc0", "addr0",
        "addr1"}},
      {"long description, no addresses",
       longDesc,
       {"host", "user", "version", "port", "protocol", "kiv-id", "desc0", "desc1", "desc2"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(keys(txtPairs(c.service)), ElementsAreArray(c.keys)) << c.name;
  }

  // An empty Service still yields desc0, because the empty description gives one empty piece,
  // while home-group is left out.
  Service empty;
  base::Result<std::string> record = txtRecord(txtPairs(empty));
  ASSERT_TRUE(record.ok());
  EXPECT_THAT(items(*record), ElementsAre("host=", "user=", "version=", "port=0", "protocol=48",
                                          "kiv-id=", "desc0="));
}

TEST(TxtRecordTest, PortInDecimal) {
  Service s = mini();
  s.Port = 65535;
  // Index 3 is the port item in txtPairs' fixed order.
  EXPECT_EQ(txtPairs(s)[3], (TxtPair{"port", "65535"}));
}

TEST(TxtRecordTest, DescriptionPiecesBecomeItems) {
  Service s = mini();
  s.Description = std::string(199, 'a') + "\xF0\x9F\x98\x80" + "tail";
  base::Result<std::string> record = txtRecord(txtPairs(s));
  ASSERT_TRUE(record.ok());
  std::vector<std::string> got = items(*record);
  // Six fixed items plus desc0 and desc1, since this Service has no home group and no addresses.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[6], "desc0=" + std::string(199, 'a') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(got[7], "desc1=tail");
}

TEST(TxtRecordTest, ItemLimit) {
  struct Case {
    const char* name;
    std::string host;
    std::string user;
    std::string error;  // empty: the record is built
  };
  // A host item is "host=" plus the name, so a 250-byte name makes 255 bytes and a 251-byte name
  // makes 256.
  std::vector<Case> cases = {
      {"host item of 255 bytes", std::string(250, 'h'), "ada", ""},
      {"host item of 256 bytes", std::string(251, 'h'), "ada",
       "TXT item \"host\" is longer than 255 bytes"},
      {"user item of 256 bytes", "mini", std::string(251, 'u'),
       "TXT item \"user\" is longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    Service s = mini();
    s.HostName = c.host;
    s.UserName = c.user;
    base::Result<std::string> record = txtRecord(txtPairs(s));
    if (c.error.empty()) {
      EXPECT_TRUE(record.ok()) << c.name;
      // On failure value_or gives an empty string, whose [0] is its terminating zero, so the check
      // fails instead of reading out of bounds.
      EXPECT_EQ(static_cast<unsigned char>(record.value_or("")[0]), 255) << c.name;
    } else {
      ASSERT_FALSE(record.ok()) << c.name;
      EXPECT_EQ(record.error().Text(), c.error) << c.name;
    }
  }

  // The key appears quoted in the message, with its quote and newline escaped.
  base::Result<std::string> quoted = txtRecord({{"k\"ey\n", std::string(300, 'v')}});
  ASSERT_FALSE(quoted.ok());
  EXPECT_EQ(quoted.error().Text(), "TXT item \"k\\\"ey\\n\" is longer than 255 bytes");
}

TEST(TxtRecordTest, RecordLimit) {
  // 255 items of 256 bytes with their length bytes make 65280 bytes; one more
  // item of 255 bytes reaches 65535 exactly.
  std::vector<TxtPair> pairs(255, TxtPair{"k", std::string(253, 'v')});
  pairs.push_back({"k", std::string(252, 'v')});
  base::Result<std::string> full = txtRecord(pairs);
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ(full->size(), 65535u);

  // The empty pair still adds the one-byte item "=" plus its length byte, which brings the record
  // to 65537 bytes.
  pairs.push_back({"", ""});
  base::Result<std::string> over = txtRecord(pairs);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "TXT record is longer than 65535 bytes");
}

TEST(DescriptionChunksTest, Pieces) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  std::string euro = "\xE2\x82\xAC";
  std::string eAcute = "\xC3\xA9";
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  // Traces for three cases. Seventy three-byte characters reach 198 bytes, then 201 once the next
  // one is taken, giving 201 and 9. A hundred two-byte characters end exactly at 200, so x starts
  // a new piece. In the invalid case, \xFF ends the first piece at 200, and \xFE and c form the
  // second.
  std::vector<Case> cases = {
      {"empty", "", {0}},
      {"short", "Front desk", {10}},
      {"exactly 200 bytes", std::string(200, 'a'), {200}},
      {"201 bytes", std::string(201, 'a'), {200, 1}},
      {"400 bytes", std::string(400, 'a'), {200, 200}},
      {"450 bytes", std::string(450, 'a'), {200, 200, 50}},
      {"four-byte character across 200",
       std::string(199, 'a') + "\xF0\x9F\x98\x80" + "more",
       {203, 4}},
      {"two-byte characters meeting 200", repeat(eAcute, 100) + "x", {200, 1}},
      {"three-byte characters across 200", repeat(euro, 70), {201, 9}},
      {"two-byte character at 199", std::string(199, 'a') + eAcute + "b", {201, 1}},
      {"invalid bytes count one each", std::string(199, 'a') + "\xFF\xFE" + "c", {200, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> pieces = descriptionChunks(c.text);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const std::string& piece : pieces) {
      sizes.push_back(piece.size());
      joined += piece;
    }
    EXPECT_THAT(sizes, ElementsAreArray(c.sizes)) << c.name;
    // Joining the pieces gives back the text, so no byte is lost or repeated.
    EXPECT_EQ(joined, c.text) << c.name;
  }
}

}  // namespace
}  // namespace kiv::discovery
