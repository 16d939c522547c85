#include "base/json_writer.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quarnix {
namespace {

// What WriteJsonString writes for `s`, in exactly the room it asks for.
std::string Written(std::string_view s) {
  std::string room(JsonStringMaxBytes(s.size()), '\0');
  room.resize(static_cast<size_t>(WriteJsonString(room.data(), s) - room.data()));
  return room;
}

TEST(JsonWriterTest, EscapesStringsTheWayOurPeersExpect) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not valid UTF-8
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << GoQuote(c.in);
    EXPECT_EQ(Written(c.in), c.want) << GoQuote(c.in);
  }
  EXPECT_EQ(Written(std::string_view()), R"("")");  // no bytes at all, not even an address
}

// Every byte value at every place of plain runs of every length up to two
// 16-byte steps of the fast scan and a tail (short texts are scanned in
// overlapping pieces).
TEST(JsonWriterTest, EscapesEveryByteWhereverItStands) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '<': return "\\u003c";
      case '>': return "\\u003e";
      case '&': return "\\u0026";
    }
    if (c >= 0x80) return "\\ufffd";  // a lone non-ASCII byte is not UTF-8
    if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      return StrCat("\\u00", std::string(1, kHex[c >> 4]), std::string(1, kHex[c & 15]));
    }
    return std::string(1, static_cast<char>(c));
  };
  for (size_t length = 1; length <= 37; ++length) {
    for (int c = 0; c < 256; ++c) {
      for (size_t at = 0; at < length; ++at) {
        std::string in(length, 'a');
        in[at] = static_cast<char>(c);
        std::string out;
        AppendJsonString(out, in);
        const std::string want =
            StrCat("\"", in.substr(0, at), escaped(static_cast<unsigned char>(c)), in.substr(at + 1), "\"");
        ASSERT_EQ(out, want) << "byte " << c << " at " << at << " of " << length;
        ASSERT_EQ(Written(in), want) << "byte " << c << " at " << at << " of " << length;
      }
    }
  }
}

// A long text escapes as its pieces do, wherever the pieces fall (also
// across the 4 KiB blocks the escaping works in: the pieces take 12 bytes,
// and with every shift from 0 to 11 each of them straddles a block's end).
TEST(JsonWriterTest, LongTextEscapesAsItsPieces) {
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\xFF", "\x01", "\""};
  auto inner = [](std::string_view piece) {
    std::string escaped;
    AppendJsonString(escaped, piece);
    return escaped.substr(1, escaped.size() - 2);
  };
  for (size_t shift = 0; shift < 12; ++shift) {
    std::string text(shift, 'a');
    std::string want = "prefix\"" + text;
    for (size_t i = 0; text.size() < 3 * 4096 + 100; ++i) {
      const std::string& piece = pieces[i % std::size(pieces)];
      text += piece;
      want += inner(piece);
    }
    want += "\"";
    std::string out = "prefix";
    AppendJsonString(out, text);
    EXPECT_EQ(out, want) << "shift " << shift;
  }
}

// Texts made only of the bytes that grow the most, over several blocks.
TEST(JsonWriterTest, TextsOfOnlyEscapesGrowToTheirFullSize) {
  const struct {
    std::string piece;
    std::string escaped;
  } cases[] = {{"\x01", "\\u0001"}, {"\xFF", "\\ufffd"}, {"<", "\\u003c"}, {"\xE2\x80\xA8", "\\u2028"}};
  for (const auto& c : cases) {
    std::string text;
    std::string want = "x\"";
    for (int i = 0; i < 3 * 4096 + 7; ++i) {
      text += c.piece;
      want += c.escaped;
    }
    want += "\"";
    std::string out = "x";
    AppendJsonString(out, text);
    EXPECT_EQ(out, want) << c.escaped;
    EXPECT_EQ("x" + Written(text), want) << c.escaped;
  }
}

TEST(JsonWriterTest, WritesNumbersInTheShortestForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-250, "-250"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {-9223372036854775808.0, "-9223372036854776000"},
      {123456.789, "123456.789"},
      {0.00012, "0.00012"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {-2.5e22, "-2.5e+22"},
      // Both sides of 2^53, and fractions that need all their digits.
      {9007199254740991.0, "9007199254740991"},
      {18014398509481984.0, "18014398509481984"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-4.473311289945473, "-4.473311289945473"},
      {0.0000015, "0.0000015"},
      // The longest forms.
      {-1.2345678901234567e-6, "-0.0000012345678901234567"},
      {-1.2345678901234568e-300, "-1.2345678901234568e-300"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonNumber(out, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(AppendJsonNumber(out, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "");
}

TEST(JsonWriterTest, BuildsCompactNestedValues) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject()
      .Key("from")
      .Int(1)
      .Key("mode")
      .BeginObject()
      .Key("type")
      .String("json/compact")
      .EndObject()
      .Key("list")
      .BeginArray()
      .Bool(true)
      .Null()
      .Number(2.5)
      .EndArray()
      .Key("raw")
      .Raw("{}")
      .EndObject();
  EXPECT_EQ(out, R"({"from":1,"mode":{"type":"json/compact"},"list":[true,null,2.5],"raw":{}})");
}

TEST(StringsTest, GoQuoteEscapesLikeGo) {
  EXPECT_EQ(GoQuote("x"), "\"x\"");
  EXPECT_EQ(GoQuote(" jaeger"), "\" jaeger\"");
  EXPECT_EQ(GoQuote("a\"b\\\n\x01\xff"), R"("a\"b\\\n\x01\xff")");
  EXPECT_EQ(GoQuote("\xC3\xA9"), "\"\xC3\xA9\"");
}

TEST(StringsTest, ParsesSignedDecimalIntegers) {
  long long v = 0;
  EXPECT_TRUE(ParseInt64("-9223372036854775808", v));
  EXPECT_EQ(v, std::numeric_limits<long long>::min());
  EXPECT_TRUE(ParseInt64("+42", v));
  EXPECT_EQ(v, 42);
  for (const char* bad : {"", "-", "x", "1.5", "9223372036854775808", " 1"}) {
    EXPECT_FALSE(ParseInt64(bad, v)) << bad;
  }
  EXPECT_EQ(FormatFixed6(0.5), "0.500000");
}

}  // namespace
}  // namespace quarnix
