/*
 * Checks the text helpers against independent definitions, byte by byte where the input space is
 * small enough, and then against chosen examples. The exhaustive loops use ASSERT to stop at the
 * first wrong byte. AsciiLower is checked through EqualsIgnoreCase, which has its own test against
 * a plain fold.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quarnix {
namespace {

TEST(StringsTest, HexadecimalTextIsReadInOnePlace) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // Spelled out by ranges instead of calling the helper, so bytes above 127 must give -1 as
    // well.
    const int want = ch >= '0' && ch <= '9'   ? ch - '0'
                     : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                     : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                              : -1;
    EXPECT_EQ(HexDigitValue(ch), want) << c;
  }
  struct Case {
    std::string_view text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"7f", true, 0x7f},
      {"DeadBeef", true, 0xdeadbeef},
      {"ffffffffffffffff", true, ~uint64_t{0}},
      {"", false, 0},
      {"10000000000000000", false, 0},  // 17 digits
      {"0x1", false, 0},
      {"12g", false, 0},
      {" 1", false, 0},
  };
  for (const Case& c : cases) {
    // A marker no accepted case yields; finding it again after a failure shows that the output was
    // left alone.
    uint64_t value = 99;
    EXPECT_EQ(ParseHexUint64(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 99) << c.text;
  }
  EXPECT_EQ(PercentDecode("a%2Fb%2f%41"), "a/b/A");
  EXPECT_EQ(PercentDecode("%4"), std::nullopt);
  EXPECT_EQ(PercentDecode("%g1"), std::nullopt);
}

// Against the plain definition, for every pair of bytes.
TEST(StringsTest, EqualsIgnoreCaseFoldsOnlyAsciiLetters) {
  // Maps only A to Z, so two bytes are equal here exactly when they match after folding.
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
    // Together with the line above, this pins the result: a capital must change, and only into its
    // own lower-case letter.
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
  // The inner spaces stay because trimming stops at the first byte that is not white space, here
  // 0x1f in front and 0x85 at the back.
  EXPECT_EQ(TrimSpace("\x1f x \x85"), "\x1f x \x85");
}

}  // namespace
}  // namespace quarnix
