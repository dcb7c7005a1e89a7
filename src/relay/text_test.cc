#include "relay/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::relay {
namespace {

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" \t\n\v\f\rx\r\n", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xe2\x80\xa8x y\xc2\x85", "x y"},  // U+2028, U+0085
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B is no white space
      {"\xa0x\xa0", "\xa0x\xa0"},          // lone bytes are not spaces
      {"x\xe2\xe3\x80\x80", "x\xe2"},      // a space after an invalid byte
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kiv::relay
