#include "base/unicode.h"

#include <gtest/gtest.h>

namespace kiv::base::unicode {
namespace {

TEST(UnicodeTest, ToLowerMapsOneCodePointToOne) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"Bob@Example.COM", "bob@example.com"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΣΑΣ", "σασ"},             // no final-sigma context
      {"İ", "i"},                 // dotted capital I lowers to a plain i
      {"STRASSE ẞ", "strasse ß"},  // capital sharp s has a simple lower case
      {"\u212A", "k"},            // Kelvin sign
      {"日本", "日本"},
      {"a\xffZ", "a\xEF\xBF\xBDz"},  // an invalid byte becomes U+FFFD
      {"\xC3", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(UnicodeTest, EqualFoldComparesBySimpleFolding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"bob@x", "Bob@X", true},
      {"\u212A", "k", true},
      {"σ", "Σ", true},
      {"ς", "Σ", true},  // final sigma folds with sigma
      {"straße", "STRASSE", false},  // no full folding
      {"ab", "abc", false},
      {"a\xff", "a\xfe", true},  // both invalid: both U+FFFD
      {"é", "e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kiv::base::unicode
