/*
 * Tests Email on accepted and refused forms, and Emails on trimming, duplicate removal, error text
 * and the count and byte limits. Each case is compared with exact canonical text or an exact error
 * message.
 */
#include "relay/emails.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::relay {
namespace {

// Covers domain lowering with the local part kept, the shortest address, every special atext
// character, both kinds of IP literal, and the 254-byte maximum of 64 + 1 + 189.
TEST(EmailTest, Canonical) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"Ann.Lee@Example.COM", "Ann.Lee@example.com"},
      {"a@b", "a@b"},
      {"x!#$%&'*+-/=?^_`{|}~@host-1.example", "x!#$%&'*+-/=?^_`{|}~@host-1.example"},
      {"ann@[192.0.2.1]", "ann@[192.0.2.1]"},
      {"ann@[::1]", "ann@[::1]"},
      {std::string(64, 'a') + "@" + std::string(189, 'b'), std::string(64, 'a') + "@" + std::string(189, 'b')},
  };
  for (const Case& c : cases) {
    auto got = Email(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(EmailTest, Refused) {
  const std::string refused[] = {
      "",
      "Ann <ann@example.com>",
      "<ann@example.com>",
      "ann@example.com (Ann)",
      "ann@example.com(Ann)",
      "\"ann\"@example.com",
      "a@b@example.com",
      "ann@",
      "@example.com",
      "ann",
      "j\xc3\xb6rg@example.com",
      "ann lee@example.com",
      "ann@example.com ",
      ".ann@example.com",
      "ann.@example.com",
      "an..n@example.com",
      "ann@example..com",
      "ann@example.com.",
      "ann@[not-an-ip]",
      "ann@[IPv6:::1]",
      "ann@[01.2.3.4]",
      "group:ann@example.com;",
      "ann\\@example.com",
      "ann@exa,mple.com",
      std::string(64, 'a') + "@" + std::string(190, 'b'),
  };
  for (const std::string& in : refused) {
    auto got = Email(in);
    ASSERT_FALSE(got.ok()) << in;
    EXPECT_EQ(got.error().Text(), "invalid email address");
  }
}

TEST(EmailsTest, TrimsAndDropsDuplicates) {
  auto got = Emails({" ann@Example.com", "ann@example.COM\t", "bob@example.com", "Ann@example.com"});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"ann@example.com", "bob@example.com", "Ann@example.com"}));
}

TEST(EmailsTest, EmptyInputGivesEmptyList) {
  auto got = Emails({});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(EmailsTest, BadEntryQuotedAsGiven) {
  // The entry is quoted untrimmed with escapes, so a tab shows as \t. The empty entry is quoted as
  // "".
  EXPECT_EQ(Emails({"ann@example.com", "bad"}).error().Text(), "\"bad\" is not an email address");
  EXPECT_EQ(Emails({" x\ty "}).error().Text(), "\" x\\ty \" is not an email address");
  EXPECT_EQ(Emails({"a@b", ""}).error().Text(), "\"\" is not an email address");
}

TEST(EmailsTest, Limits) {
  std::vector<std::string> list;
  for (int i = 0; i < 64; ++i) list.push_back(fmt::format("user{}@example.com", i));
  EXPECT_TRUE(Emails(list).ok());
  // A duplicate does not count towards the limit; the local part keeps its
  // case, so an address differing there is another one.
  list.push_back("user0@EXAMPLE.com");
  EXPECT_TRUE(Emails(list).ok());
  list.push_back("USER0@example.com");
  // "USER0" is the 65th distinct address. It is then removed, and "user64" makes 65 again.
  EXPECT_EQ(Emails(list).error().Text(), "too many trusted email addresses");
  list.pop_back();
  list.push_back("user64@example.com");
  EXPECT_EQ(Emails(list).error().Text(), "too many trusted email addresses");
  // A bad entry is reported before the count.
  list.push_back("bad");
  EXPECT_EQ(Emails(list).error().Text(), "\"bad\" is not an email address");
}

TEST(EmailsTest, ByteLimit) {
  // 33 addresses of 250 bytes: 8250 bytes in all, within the count.
  std::vector<std::string> list;
  for (int i = 0; i < 32; ++i) list.push_back(fmt::format("{:03}@{}", i, std::string(246, 'd')));
  ASSERT_TRUE(Emails(list).ok());                                // 8000 bytes
  list.push_back(fmt::format("032@{}", std::string(188, 'd')));  // 8192 bytes exactly
  ASSERT_TRUE(Emails(list).ok());
  list.back() += "d";
  // The extra byte makes 8193 bytes, one over kMaxTrustedEmailBytes.
  EXPECT_EQ(Emails(list).error().Text(), "too many trusted email addresses");
}

}  // namespace
}  // namespace kiv::relay
