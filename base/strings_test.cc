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

TEST(StringsTest, AsciiLowerFoldsOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("TenantID"), "tenantid");
  EXPECT_EQ(AsciiLower("HTTPS://Quarn.EXAMPLE:443/"), "https://quarn.example:443/");
  EXPECT_EQ(AsciiLower(""), "");
  // '@', '[' and non-ASCII bytes stay as they are.
  EXPECT_EQ(AsciiLower("@[\xc3\x84Z"), "@[\xc3\x84z");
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
