/*
 * Tests the settings rules, the exact bytes EncodeSettings writes, and how DecodeSettings reads
 * text over the defaults. Validation cases start from default settings with a valid relay and
 * break one rule each, some breaking two to pin which check runs first. Encoding cases compare
 * whole files or exact fragments, and decoding cases cover round trips, keys in any case, null
 * members and the inputs refused.
 */
#include "serviceconfig/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::serviceconfig {
namespace {

// Three distinct 64-digit lower-case values, each already a canonical fingerprint or pin.
const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');
const std::string kPin(64, 'c');

// Settings{} encoded: every option at its default, Viewers null, no Relay or Home, and no final
// line break.
constexpr char kDefaultFile[] =
    "{\n"
    "  \"Revision\": 1,\n"
    "  \"Description\": \"\",\n"
    "  \"Ask\": false,\n"
    "  \"TimeoutSeconds\": 30,\n"
    "  \"AllowOnTimeout\": false,\n"
    "  \"Banner\": true,\n"
    "  \"Clipboard\": true,\n"
    "  \"GrayscaleFonts\": false,\n"
    "  \"PowerShell\": false,\n"
    "  \"Port\": 4771,\n"
    "  \"Viewers\": null\n"
    "}";

// A relay that passes every rule: canonical address and pin, a printable token and one canonical
// address.
Relay ValidRelay() { return Relay{"relay.example.com:4223", kPin, "token", {"ann@example.com"}}; }

TEST(FingerprintTest, TrimsAndLowersOrRefuses) {
  // Leading blanks and a trailing line feed are trimmed and the 64 'A's lowered.
  base::Result<std::string> got = Fingerprint("  " + std::string(64, 'A') + "\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::string(64, 'a'));
  // 63 and 66 digits, a non-hex letter and empty text are all refused; 66 digits fail because they
  // decode to 33 bytes, not 32.
  for (const std::string& bad : {std::string(63, 'a'), std::string(66, 'a'), std::string(64, 'g'), std::string()}) {
    // Is compares with the shared sentinel, not with the text.
    EXPECT_TRUE(Fingerprint(bad).error().Is(ErrBadFingerprint())) << bad;
  }
}

// Each case breaks one rule of otherwise valid settings, or two rules to show
// which one is checked first.
TEST(ValidateTest, FirstFailureWins) {
  // breakIt changes settings that start valid; want is the exact text of the first failure.
  struct Case {
    const char* name;
    void (*breakIt)(Settings&);
    const char* want;  // "" for valid
  };
  // Every case already has a relay, so the Home case breaks the exclusion by setting Home alone;
  // the port-less address and the non-address cases expect the texts ParseEndpoint and
  // relay::Emails return, passed through by Validate.
  const Case cases[] = {
      {"valid", [](Settings&) {}, ""},
      {"description of 100 two-byte characters",
       [](Settings& s) {
         // 100 two-byte characters are 200 bytes yet within the 100-character limit.
         for (int i = 0; i < 100; ++i) s.Description += "\u00e9";
       },
       ""},
      {"description of 101 characters",
       [](Settings& s) { s.Description = std::string(101, 'x'); },
       "description must contain at most 100 Unicode characters"},
      {"description not UTF-8", [](Settings& s) { s.Description = "\xff"; },
       "description must contain at most 100 Unicode characters"},
      {"description with a tab", [](Settings& s) { s.Description = "a\tb"; }, "description must be one line"},
      {"description with DEL", [](Settings& s) { s.Description = "a\x7f"; }, "description must be one line"},
      {"port 0", [](Settings& s) { s.Port = 0; }, "invalid port or timeout"},
      {"timeout 4", [](Settings& s) { s.TimeoutSeconds = 4; }, "invalid port or timeout"},
      {"timeout 5", [](Settings& s) { s.TimeoutSeconds = 5; }, ""},
      {"timeout 120", [](Settings& s) { s.TimeoutSeconds = 120; }, ""},
      {"timeout 121", [](Settings& s) { s.TimeoutSeconds = 121; }, "invalid port or timeout"},
      {"long description before port",
       [](Settings& s) {
         // Both description and port are bad; the description is reported because ValidateOptions
         // checks it first.
         s.Description = std::string(101, 'x');
         s.Port = 0;
       },
       "description must contain at most 100 Unicode characters"},
      {"64 viewers",
       [](Settings& s) {
         s.Viewers.emplace();
         // {:064x} pads each index to 64 lower-case hex digits, giving 64 distinct canonical
         // fingerprints, which pass.
         for (int i = 0; i < 64; ++i) s.Viewers->push_back({"v", fmt::format("{:064x}", i), {}});
       },
       ""},
      {"65 viewers",
       [](Settings& s) {
         s.Viewers.emplace();
         // With 65 entries the count check fails before any fingerprint is looked at.
         for (int i = 0; i < 65; ++i) s.Viewers->push_back({"v", fmt::format("{:064x}", i), {}});
       },
       "too many trusted viewers"},
      {"duplicate fingerprint",
       [](Settings& s) { s.Viewers = std::vector<Viewer>{{"a", kFpA, {}}, {"b", kFpA, {}}}; },
       "invalid or duplicate trusted viewer"},
      {"upper-case fingerprint", [](Settings& s) { s.Viewers = std::vector<Viewer>{{"a", std::string(64, 'A'), {}}}; },
       "invalid or duplicate trusted viewer"},
      {"short fingerprint", [](Settings& s) { s.Viewers = std::vector<Viewer>{{"a", "abc", {}}}; },
       "invalid or duplicate trusted viewer"},
      {"viewer name of 81 characters",
       [](Settings& s) { s.Viewers = std::vector<Viewer>{{std::string(81, 'n'), kFpA, {}}}; },
       "invalid or duplicate trusted viewer"},
      {"viewer name with a line feed", [](Settings& s) { s.Viewers = std::vector<Viewer>{{"a\nb", kFpA, {}}}; },
       "viewer name must be one line"},
      {"one-line fault before a later duplicate",
       [](Settings& s) { s.Viewers = std::vector<Viewer>{{"a\nb", kFpA, {}}, {"c", kFpA, {}}}; },
       "viewer name must be one line"},
      {"Home with Relay", [](Settings& s) { s.Home = Membership{{1}, {2}}; },
       "home group and relay cannot both be configured"},
      {"upper-case host", [](Settings& s) { s.Relay->Address = "Relay.example.com:4223"; },
       "relay address and pin must be stored in canonical form"},
      {"leading-zero port", [](Settings& s) { s.Relay->Address = "relay.example.com:04223"; },
       "relay address and pin must be stored in canonical form"},
      {"pin with its prefix", [](Settings& s) { s.Relay->Pin = "sha256:" + kPin; },
       "relay address and pin must be stored in canonical form"},
      {"address without a port", [](Settings& s) { s.Relay->Address = "relay.example.com"; },
       "the relay address must be HOST:PORT"},
      {"duplicate address", [](Settings& s) { s.Relay->Emails = {"ann@example.com", "ann@example.com"}; },
       "trusted email addresses must be stored in canonical form"},
      {"upper-case domain", [](Settings& s) { s.Relay->Emails = {"ann@Example.com"}; },
       "trusted email addresses must be stored in canonical form"},
      {"not an address", [](Settings& s) { s.Relay->Emails = {"ann"}; }, "\"ann\" is not an email address"},
      {"empty list", [](Settings& s) { s.Relay->Emails = {}; }, ""},
      {"enrolled", [](Settings& s) { s.Relay->Enroll = ""; }, ""},
      {"token of 256 bytes", [](Settings& s) { s.Relay->Enroll = std::string(256, 't'); }, ""},
      {"token of 257 bytes", [](Settings& s) { s.Relay->Enroll = std::string(257, 't'); }, "enrollment token too long"},
      {"token with a space", [](Settings& s) { s.Relay->Enroll = "to ken"; }, "invalid enrollment token"},
  };
  // Each case starts from fresh settings, so no change carries into the next case.
  for (const Case& c : cases) {
    Settings s;
    s.Relay = ValidRelay();
    c.breakIt(s);
    // A passing Validate gives an Error whose Text is empty, which is what the "" cases compare.
    EXPECT_EQ(Validate(s).Text(), c.want) << c.name;
  }
}

TEST(ValidateTest, HomeAloneIsValid) {
  Settings s;
  s.Home = Membership{{1, 2}, {3}};
  // An Error with no failure converts to false, so Home without Relay passes.
  EXPECT_FALSE(Validate(s));
}

// The whole default file is compared byte for byte.
TEST(EncodeTest, DefaultFile) { EXPECT_EQ(EncodeSettings(Settings{}), kDefaultFile); }

TEST(EncodeTest, FullFileEscapesAndKeepsTheOffset) {
  // Revision, options, viewers and relay all differ from the defaults, so every member's value is
  // exercised.
  Settings s;
  s.Revision = 7;
  s.Description = "Front desk <Mac> & co";
  s.Ask = true;
  s.TimeoutSeconds = 45;
  s.Port = 5000;
  base::Result<base::WallTime> seen = base::ParseRFC3339("2026-12-15T10:20:30.123456789+01:00");
  ASSERT_TRUE(seen.ok());
  // The second viewer has the zero time, written as 0001-01-01T00:00:00Z; the first keeps its
  // nanoseconds and +01:00 offset.
  s.Viewers = std::vector<Viewer>{{"Ann\u2028s laptop", kFpA, *seen}, {"Bob", kFpB, {}}};
  // Enroll and Emails are written as given, not validated: the ampersand and the capital C
  // survive, and the list keeps its order.
  s.Relay = Relay{"relay.example.com:4223", kPin, "to&ken", {"a&b@example.com", "Carol@example.com"}};
  EXPECT_EQ(EncodeSettings(s),
            "{\n"
            "  \"Revision\": 7,\n"
            "  \"Description\": \"Front desk \\u003cMac\\u003e \\u0026 co\",\n"
            "  \"Ask\": true,\n"
            "  \"TimeoutSeconds\": 45,\n"
            "  \"AllowOnTimeout\": false,\n"
            "  \"Banner\": true,\n"
            "  \"Clipboard\": true,\n"
            "  \"GrayscaleFonts\": false,\n"
            "  \"PowerShell\": false,\n"
            "  \"Port\": 5000,\n"
            "  \"Viewers\": [\n"
            "    {\n"
            "      \"Name\": \"Ann\\u2028s laptop\",\n"
            "      \"Fingerprint\": \"" + kFpA + "\",\n"
            "      \"LastSeen\": \"2026-12-15T10:20:30.123456789+01:00\"\n"
            "    },\n"
            "    {\n"
            "      \"Name\": \"Bob\",\n"
            "      \"Fingerprint\": \"" + kFpB + "\",\n"
            "      \"LastSeen\": \"0001-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"Relay\": {\n"
            "    \"Address\": \"relay.example.com:4223\",\n"
            "    \"Pin\": \"" + kPin + "\",\n"
            "    \"Enroll\": \"to\\u0026ken\",\n"
            "    \"Emails\": [\n"
            "      \"a\\u0026b@example.com\",\n"
            "      \"Carol@example.com\"\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(EncodeTest, HomeAndEmptyLists) {
  Settings s;
  // A present but empty list is written as [], unlike the null in the default file.
  s.Viewers = std::vector<Viewer>{};
  // 0xfb 0xff is written "+/8=", the standard alphabet with padding.
  s.Home = Membership{{0xfb, 0xff}, {1, 2, 3, 4}};
  const std::string home = EncodeSettings(s);
  EXPECT_NE(home.find("  \"Viewers\": [],\n"
                      "  \"Home\": {\n"
                      "    \"RootDER\": \"+/8=\",\n"
                      "    \"LeafDER\": \"AQIDBA==\"\n"
                      "  }\n"
                      "}"),
            std::string::npos)
      << home;

  Settings enrolled;
  // With an empty token Enroll is left out, while the empty email list is still written as [].
  enrolled.Relay = Relay{"relay.example.com:4223", kPin, "", {}};
  EXPECT_NE(EncodeSettings(enrolled).find("  \"Relay\": {\n"
                                   "    \"Address\": \"relay.example.com:4223\",\n"
                                   "    \"Pin\": \"" + kPin + "\",\n"
                                   "    \"Emails\": []\n"
                                   "  }\n"
                                   "}"),
            std::string::npos);
}

TEST(DecodeTest, EncodedSettingsReadBackEqual) {
  Settings s;
  s.Revision = 3;
  s.Description = "x <y>";
  // A half second with a -07:00 offset must survive the round trip.
  s.Viewers = std::vector<Viewer>{{"Ann", kFpA, *base::ParseRFC3339("2026-01-02T03:04:05.5-07:00")}};
  s.Relay = ValidRelay();
  // Decoding the encoded value must give an equal value, and re-encoding it the same bytes.
  base::Result<Settings> back = DecodeSettings(EncodeSettings(s));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(EncodeSettings(*back), EncodeSettings(s));

  Settings home;
  // An empty but present Viewers list and a Home membership also round-trip.
  home.Viewers = std::vector<Viewer>{};
  home.Home = Membership{{9, 8}, {7}};
  base::Result<Settings> homeBack = DecodeSettings(EncodeSettings(home));
  ASSERT_TRUE(homeBack.ok());
  EXPECT_EQ(*homeBack, home);
}

TEST(DecodeTest, OnlyRelayKeepsEveryDefault) {
  // Enroll is absent, so it decodes empty, and every member outside Relay keeps its default.
  base::Result<Settings> s = DecodeSettings(R"({"Relay": {"Address": "relay.example.com:4223", "Pin": ")" + kPin +
                                            R"(", "Emails": []}})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  Settings want;
  want.Relay = Relay{"relay.example.com:4223", kPin, "", {}};
  EXPECT_EQ(*s, want);
  EXPECT_EQ(s->Revision, 1u);
  EXPECT_EQ(s->Port, 4771);
  EXPECT_EQ(s->TimeoutSeconds, 30);
  EXPECT_TRUE(s->Banner);
  EXPECT_TRUE(s->Clipboard);
  // With no Viewers key the optional stays empty rather than holding an empty list.
  EXPECT_FALSE(s->Viewers.has_value());
}

TEST(DecodeTest, KeysWithoutRegardToCaseUnknownIgnoredNullKeeps) {
  // "PORT" and "Port" both match Port and the exact match wins; "banner": null keeps the default
  // true; "Unknown" and the relay's "extra" are ignored.
  base::Result<Settings> s = DecodeSettings(R"({"revision": 9, "PORT": 1, "Port": 2, "banner": null,
      "timeoutseconds": 60, "Unknown": {"x": [1]}, "viewers": [{"name": "Ann", "fingerprint": ")" + kFpA +
                                            R"(", "lastseen": "2026-01-02T03:04:05Z"}, null],
      "relay": {"address": "r:1", "pin": "p", "emails": ["a@b"], "extra": 1}})");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Revision, 9u);
  EXPECT_EQ(s->Port, 2) << "an exact match wins";
  EXPECT_TRUE(s->Banner);
  EXPECT_EQ(s->TimeoutSeconds, 60);
  ASSERT_TRUE(s->Viewers.has_value());
  // The null element decodes as a default Viewer rather than failing the list.
  ASSERT_EQ(s->Viewers->size(), 2u);
  EXPECT_EQ((*s->Viewers)[0].Name, "Ann");
  EXPECT_EQ(base::FormatRFC3339Nano((*s->Viewers)[0].LastSeen), "2026-01-02T03:04:05Z");
  EXPECT_EQ((*s->Viewers)[1], Viewer{});
  ASSERT_TRUE(s->Relay.has_value());
  // Relay members are read without validation: "r:1" and "p" would fail Validate but decode.
  EXPECT_EQ(*s->Relay, (Relay{"r:1", "p", "", {"a@b"}}));
}

TEST(DecodeTest, RefusesWhatDoesNotFit) {
  // Each text breaks one type or range: a fractional or out-of-range port, an exponent revision, a
  // string timeout, an object or number where the Viewers array and its objects belong, an array
  // for Relay, bad base64, an unreadable time, a top-level array, truncated or empty text.
  for (const char* text : {R"({"Port": 30.5})", R"({"Port": 65536})", R"({"Port": -1})", R"({"Revision": 1e2})",
                           R"({"TimeoutSeconds": "30"})", R"({"Viewers": {}})", R"({"Viewers": [5]})",
                           R"({"Relay": []})", R"({"Home": {"RootDER": "not base64"}})",
                           R"({"Viewers": [{"LastSeen": "yesterday"}]})", R"([])", "{", ""}) {
    EXPECT_FALSE(DecodeSettings(text).ok()) << text;
  }
  // A top-level null is accepted and yields the defaults, unlike a top-level array.
  base::Result<Settings> null = DecodeSettings("null");
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(*null, Settings{});
}

}  // namespace
}  // namespace kiv::serviceconfig
