#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnix {
namespace {

// Against the plain definition, for every pair of bytes.
TEST(StringsTest, EqualsIgnoreCaseFoldsOnlyAsciiLetters) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      const std::string a(1, static_cast<char>(x));
      const std::string b(1, static_cast<char>(y));
      ASSERT_EQ(EqualsIgnoreCase(a, b), fold(x) == fold(y)) << x << " " << y;
    }
  }
  EXPECT_TRUE(EqualsIgnoreCase("Location:", "location:"));
  EXPECT_FALSE(EqualsIgnoreCase("index", "indexx"));
  EXPECT_FALSE(EqualsIgnoreCase("a@", "A`"));  // '@' and '`' differ only in the case bit
}

// Against EqualsIgnoreCase, for every byte: only A to Z change.
TEST(StringsTest, AsciiLowerFoldsOnlyAsciiCapitals) {
  for (int x = 0; x < 256; ++x) {
    const std::string c(1, static_cast<char>(x));
    const std::string lower = AsciiLower(c);
    ASSERT_TRUE(EqualsIgnoreCase(c, lower)) << x;
    ASSERT_EQ(lower != c, x >= 'A' && x <= 'Z') << x;
  }
  EXPECT_EQ(AsciiLower("Proxy.EXAMPLE.com:8080 \xC3\x89"), "proxy.example.com:8080 \xC3\x89");  // É stays
}

TEST(StringsTest, TrimSpaceDropsAsciiSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r value \r\n"), "value");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("\r\n"), "");
  EXPECT_EQ(TrimSpace(""), "");
  // Only those six: other control bytes and non-ASCII stay.
  EXPECT_EQ(TrimSpace("\x08x\x0e"), "\x08x\x0e");
  EXPECT_EQ(TrimSpace("\x1f x \x85"), "\x1f x \x85");
}

}  // namespace
}  // namespace quarnix
