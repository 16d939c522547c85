/*
 * Checks that reading an answer straight from its bytes gives the frame that decoding it first
 * would give. Each road turns a body into one string, the encoded Arrow file or a labelled error,
 * so a single comparison covers values, nulls, column types and failures. Fixed lists pin down
 * which answers must be read and which must be declined, and generated answers then look for
 * disagreements between the two. The last tests use rows unlike the first ones and an answer large
 * enough to live in mapped pages. The tests share no state, and each direct read works on its own
 * copy of the body, because a successful read gives the buffer's contents away.
 */
#include "pkg/plugin/fields/answer_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "frames/arrow.h"
#include "pkg/plugin/client/query_response.h"
#include "pkg/plugin/fields/metrics_frame.h"

namespace quarnix {
namespace {

// What the general road makes of an answer: the Arrow file of its frame, or
// its error.
std::string GeneralRoad(const std::string& body) {
  // The prefix names the stage that failed. DirectRoad marks its own failures "direct: ", so a
  // failed direct read cannot equal a failure to decode or convert here. Both roads use "encode:
  // ", so the same encoding error on both counts as agreement.
  Result<QueryResponse> decoded = DecodeQueryResponse(body);
  if (!decoded.ok()) return "decode: " + decoded.error().message();
  Result<std::unique_ptr<Frame>> frame = metricsFrame("metrics", *decoded, "A");
  if (!frame.ok()) return "convert: " + frame.error().message();
  Result<std::string> file = EncodeFrame(**frame);
  return file.ok() ? *file : "encode: " + file.error().message();
}

// Copies the body into a buffer the direct reader accepts. The padding is reserved before the
// append and never counted in the size, so size() remains the answer's length while kJsonPadding
// writable bytes follow it.
PageVector<char> Padded(const std::string& body) {
  PageVector<char> buffer;
  buffer.reserve(body.size() + kJsonPadding);
  buffer.append(body.data(), body.size());
  return buffer;
}

// What the direct reader makes of it: the same, or "declined" (the body
// then unchanged).
std::string DirectRoad(const std::string& body) {
  // The reader may overwrite or give back what it is handed, so it gets a copy and `body` stays
  // whole for the comparison below and for GeneralRoad.
  PageVector<char> buffer = Padded(body);
  Result<std::unique_ptr<Frame>> frame = ReadMetricsFrame("metrics", buffer, "A");
  if (!frame.ok()) return "direct: " + frame.error().message();
  // A decline is a successful Result that holds a null pointer, not an error. It must be told
  // apart before the frame is dereferenced, and it is also the one outcome in which the buffer has
  // to match the body still.
  if (*frame == nullptr) {
    EXPECT_EQ(std::string_view(buffer.data(), buffer.size()), body);
    return "declined";
  }
  Result<std::string> file = EncodeFrame(**frame);
  return file.ok() ? *file : "encode: " + file.error().message();
}

// Splices both parts in as raw JSON text, so a caller can pass broken rows as well as good ones.
// The metadata goes first because the reader declines an answer whose "d" comes before it.
std::string Answer(std::string_view metadata, std::string_view rows) {
  return StrCat(R"({"object":{"metadata":)", metadata, R"(,"d":)", rows, "}}");
}

// A time, a text, a number and a boolean column, in that order. A row such as [1,"a",1,true] fits,
// and most cases below change one cell of it to try one rule of one column kind.
constexpr std::string_view kAllKinds =
    R"([{"type":"timestamp","name":"t","index":0},{"type":"str","name":"s","index":1},)"
    R"({"type":"int8","name":"n","index":2},{"type":"bool","name":"b","index":3}])";

// Each answer here must be read, not merely read correctly when it happens to be accepted.
TEST(ReadMetricsFrameTest, ReadsUsualAnswersAsTheGeneralRoadDoes) {
  // Several numbers sit on a boundary. 1e22 is the largest power of ten that a double holds
  // exactly and 1e23 is the first it does not; 9007199254740993.5 lies just above 2^53. A Time
  // field counts nanoseconds in 64 signed bits, at most 9223372036854775807, so 9223372036854.775
  // milliseconds still fits, while the next test expects 9223372036855 to be declined.
  const std::vector<std::string> answers = {
      Answer(kAllKinds, R"([[1700000000123,"web-1",3,true],[-1,"",-2.5,false]])"),
      Answer(kAllKinds, "[]"),
      Answer(kAllKinds, R"([[0,null,null,null],[1.9,"x",0,true]])"),
      // Escapes, UTF-8, the NUL character, surrogate pairs.
      Answer(kAllKinds, R"([[1,"a\"b\\c\/d\be\ff\ng\rh\ti",1,true],[2,"caf\u00e9 \u20ac \u0041 \u0000.",1,false]])"),
      Answer(kAllKinds, R"([[1,"\ud83d\ude00 \uD83D\uDE80\ud800\udc00\udbff\udfff",1,true]])"),
      Answer(kAllKinds, "[[1,\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",1,true]]"),
      // Numbers in every form read here (time columns take epoch milliseconds
      // within the range of a Time field).
      Answer(kAllKinds,
             R"([[1e3,"",-0,true],[1E-3,"",-0.0,true],[2.5e+2,"",123456789012345678,true],)"
             R"([-1700000000000.75,"",-123456789012345678,true],[1.5,"",1e22,true],[0.1,"",1e23,true],)"
             R"([9007199254.5,"",9007199254740993.5,true],[-0,"",2.2250738585072014e-308,true],)"
             R"([1,"",1.7976931348623157e308,false],[1,"",0e5,true],[2,"",-0e-5,false],[3,"",3.141592653589793,true],)"
             R"([4,"",-0.0010577395916565495,true],[5,"",6.6e-05,true],[6,"",0.000000000000000000000000012345,true],)"
             R"([7,"",0.0000000000000000001234567890123456789,true],[8,"",100.0000000000000001,false]])"),
      // Numbers near the ends of the range of normal doubles.
      Answer(kAllKinds, R"([[1,"",1e288,true],[2,"",9999999999999999999e288,true],[3,"",-1e-300,true],)"
                        R"([4,"",12345678901234567e-300,true],[5,"",1e-307,true],[6,"",1e308,true]])"),
      // Times at the ends of the range of a Time field, whole and not.
      Answer(kAllKinds,
             R"([[9223372036854,"",1,true],[-9223372036854,"",1,true],[9223372036854.775,"",1,true],)"
             R"([-9223372036854.775,"",1,true],[999,"",1,true],[-999,"",1,true],[-1001,"",1,true],[-0,"",1,true]])"),
      // Blanks everywhere, other members everywhere, keys in any case.
      " \n{ \"status\" : 0 , \"OBJECT\" : { \"x\" : [1,{\"y\":null}] , \"Metadata\" : " + std::string(kAllKinds) +
          " , \"between\":\"\\u00e9\", \"D\" : [ [ 5 , \"a\" , 1 , true ] ,\r\n [6,\"b\",2,false] ] , "
          "\"after\":{\"deep\":[[[[true]]]]}} , \"requestId\" : \"r1\" }\t\n",
      // Column descriptions of every form the decoder takes.
      Answer(R"([{"type":"str","name":null},null,{"TYPE":"double","Name":"x","index":4.0,"extra":[1]}])",
             R"([["a","b",2],[null,null,null]])"),
      Answer(R"([{"type":"int4","name":"a"},{"type":"float4","name":"b"},{"type":"boolean","name":"c"},)"
             R"({"type":"ip4","name":"d"},{"type":"Timestamp","name":"e"}])",
             R"([[1,2,true,"10.0.0.1","2024"]])"),
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    const std::string direct = DirectRoad(answer);
    // Separate from the comparison below, so that a needless decline is reported as such and not
    // just as a difference between two long strings.
    EXPECT_NE(direct, "declined");
    EXPECT_TRUE(direct == GeneralRoad(answer)) << direct;
  }
}

// Some of these bodies are valid JSON that the general road can read, others are broken. The test
// makes no difference between them: it asks only that the direct reader steps aside.
TEST(ReadMetricsFrameTest, LeavesEverythingElseToTheGeneralRoad) {
  // The explicit length 17 keeps the NUL after the 16 characters of rows, which a plain C string
  // would drop. The control character stands in an ordinary literal between two raw ones, since
  // raw strings leave escapes undecoded. The replace() swaps the opening brace for a member nested
  // 100 deep, beyond the limit of 64.
  const std::vector<std::string> answers = {
      "",
      "   ",
      "null",
      "[]",
      "{}",
      R"({"object":null})",
      R"({"object":{}})",
      R"({"object":{"metadata":null,"d":[]}})",
      R"({"object":{"metadata":[],"d":[]}})",
      R"({"object":{"metadata":[{"type":"str","name":"s"}]}})",
      R"({"object":{"metadata":[{"type":"str","name":"s"}],"d":null}})",
      R"({"object":{"d":[["a"]],"metadata":[{"type":"str","name":"s"}]}})",
      R"({"object":{"metadata":[{"type":"str","name":"s"}],"d":[["a"]],"d":[["b"]]}})",
      R"({"object":{"metadata":[{"type":"str","name":"s"}],"d":[["a"]]},"object":null})",
      R"({"obj\u0065ct":{"metadata":[{"type":"str","name":"s"}],"d":[["a"]]}})",
      R"({"object":{"metadata":[{"type":1,"name":"s"}],"d":[["a"]]}})",
      "\xef\xbb\xbf" + Answer(kAllKinds, "[]"),
      // Syntax faults.
      Answer(kAllKinds, R"([[1,"a",1,true],])"),
      Answer(kAllKinds, R"([[1,"a",1,true])"),
      Answer(kAllKinds, R"([[1,"a",1,true]])") + "x",
      Answer(kAllKinds, R"([[1,"a",1,tru]])"),
      Answer(kAllKinds, R"([[01,"a",1,true]])"),
      Answer(kAllKinds, R"([[1.,"a",1,true]])"),
      Answer(kAllKinds, R"([[1,"a",1e,true]])"),
      Answer(kAllKinds, R"([[1,"a",+1,true]])"),
      Answer(kAllKinds, R"([[1,"a",1x,true]])"),
      Answer(kAllKinds, R"([[1,"a\x",1,true]])"),
      Answer(kAllKinds, R"([[1,"a\u12",1,true]])"),
      Answer(kAllKinds, R"([[1,"a)"
                        "\x01"
                        R"(",1,true]])"),
      Answer(kAllKinds, "[[1,\"a\xff\",1,true]]"),
      Answer(kAllKinds, std::string("[[1,\"a\",1,true]]\0", 17)),
      Answer(kAllKinds, R"([[1,"a",1,true]])")
          .replace(0, 1, "{\"x\":" + std::string(100, '[') + std::string(100, ']') + ","),
      // Rows and cells that do not fit.
      Answer(kAllKinds, R"([[1,"a",1]])"),
      Answer(kAllKinds, R"([[1,"a",1,true,5]])"),
      Answer(kAllKinds, R"([null])"),
      Answer(kAllKinds, R"([[null,"a",1,true]])"),
      Answer(kAllKinds, R"([[1e300,"a",1,true]])"),
      Answer(kAllKinds, R"([[9223372036855,"a",1,true]])"),
      Answer(kAllKinds, R"([[-9223372036855,"a",1,true]])"),
      Answer(kAllKinds, R"([[9223372037000,"a",1,true]])"),
      Answer(kAllKinds, R"([[-123456789012345678,"a",1,true]])"),
      Answer(kAllKinds, R"([["1","a",1,true]])"),
      Answer(kAllKinds, R"([[1,2,1,true]])"),
      Answer(kAllKinds, R"([[1,true,1,true]])"),
      Answer(kAllKinds, R"([[1,"a","1",true]])"),
      Answer(kAllKinds, R"([[1,"a",[1],true]])"),
      Answer(kAllKinds, R"([[1,"a",1,1]])"),
      Answer(kAllKinds, R"([[1,"a",1,{}]])"),
      // Numbers and strings read only by the general road.
      Answer(kAllKinds, R"([[1,"a",1234567890123456789,true]])"),
      Answer(kAllKinds, R"([[1,"a",12345678901234567890,true]])"),
      Answer(kAllKinds, R"([[1,"a",1.2345678901234567890,true]])"),
      Answer(kAllKinds, R"([[1,"a",0.00012345678901234567890,true]])"),
      Answer(kAllKinds, R"([[1,"a",1e400,true]])"),
      Answer(kAllKinds, R"([[1,"a",1e-400,true]])"),
      Answer(kAllKinds, R"([[1,"a",5e-324,true]])"),
      Answer(kAllKinds, R"([[1,"a",1e-308,true]])"),
      Answer(kAllKinds, R"([[1,"a",0e400,true]])"),
      Answer(kAllKinds, R"([[1,"a",0.0e-300,true]])"),
      Answer(kAllKinds, R"([[1,"a",1e309,true]])"),
      Answer(kAllKinds, R"([[1,"\ud83d",1,true]])"),
      Answer(kAllKinds, R"([[1,"\ude00\ud83d",1,true]])"),
      Answer(kAllKinds, R"([[1,"\ud83d\u0041",1,true]])"),
      Answer(kAllKinds, R"([[1,"\ud83d\ud83d",1,true]])"),
      Answer(kAllKinds, R"([[1,"\ud83d\n",1,true]])"),
      // More digits than a mantissa holds, whose value wraps around to 0 in
      // 64 bits (10^64 is a multiple of 2^64), with an exponent or a fraction.
      Answer(kAllKinds, StrCat("[[1,\"a\",1", std::string(99, '0'), "e-9,true]]")),
      Answer(kAllKinds, StrCat("[[1", std::string(99, '0'), "e-9,\"a\",1,true]]")),
      Answer(kAllKinds, StrCat("[[1,\"a\",1", std::string(64, '0'), ".5,true]]")),
  };
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    // Each case also checks that the body survived, because DirectRoad compares the buffer with it
    // before it answers "declined".
    EXPECT_EQ(DirectRoad(answer), "declined");
  }
}

// Random answers, mostly of the usual form: whatever the direct reader does
// not decline, it reads exactly as the general road does.
TEST(ReadMetricsFrameTest, AgreesWithTheGeneralRoadOnRandomAnswers) {
  // The constant seed gives the same sequence on every run, so a failing round can be repeated.
  std::mt19937_64 random(20240601);
  // Gives a value from 0 to n - 1; n must not be 0. pick(n) == 0 therefore comes up about once in
  // n calls, which is how the odds below are set.
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Writes one number cell as JSON text, in one of seven styles, so that integers, fractions,
  // exponents, long mantissas and nulls all turn up.
  const auto number = [&]() -> std::string {
    char text[64];
    switch (pick(7)) {
      // The shift by 0 to 63 bits spreads the integers over all magnitudes and both signs, from
      // full 19-digit values down to 0 and -1.
      case 0: return std::to_string(static_cast<int64_t>(random()) >> pick(64));
      // The top 53 random bits fill a double's mantissa exactly. Scaled by 2^-40 they give values
      // below 2^13 = 8192, printed with the 17 digits that identify a double.
      case 1: std::snprintf(text, sizeof text, "%.17g", std::ldexp(static_cast<double>(random() >> 11), -40)); break;
      case 2:
        // The exponent runs from -350 to 349.5, so the values range from about 1e-152 to 1e151,
        // with 1 to 19 significant digits. %g picks plain or exponent notation by size, so both
        // are covered.
        std::snprintf(text, sizeof text, "%.*g", static_cast<int>(1 + pick(19)), std::exp(pick(1400) / 2.0 - 350));
        break;
      case 3:
        std::snprintf(text, sizeof text, "%.*e", static_cast<int>(pick(18)), -std::exp(pick(200) / 3.0 - 30));
        break;
      case 4:
        std::snprintf(text, sizeof text, "%lld.%03d", static_cast<long long>(random() % 2000000000000),
                      static_cast<int>(pick(1000)));
        break;
      case 5: return pick(2) == 0 ? "null" : "-0";
      default: std::snprintf(text, sizeof text, "%.3f", static_cast<double>(random() % 100000) / 7); break;
    }
    return text;
  };
  const auto text = [&]() -> std::string {
    // The pieces are JSON source, not decoded text: the doubled backslashes put one backslash into
    // the answer, which makes the reader decode an escape. The bytes written as \x are raw UTF-8.
    static const char* const kPieces[] = {"a",
                                          "web-1",
                                          "\\\"",
                                          "\\\\",
                                          "\\n",
                                          "\\u00e9",
                                          "\\u20ac",
                                          "caf\xc3\xa9",
                                          " ",
                                          "\\/",
                                          "\\u0000",
                                          "GET /index.html",
                                          "\\t",
                                          "\\ud83d\\ude80",
                                          "\xf0\x9f\x9a\x80"};
    if (pick(10) == 0) return "null";
    std::string s = "\"";
    // Joins 0 to 5 pieces. None at all gives "", an empty string, which has to stay distinct from
    // the null returned above.
    for (size_t n = pick(6); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s + "\"";
  };
  const char* const kTypes[] = {"timestamp", "str", "int8", "double", "bool", "ip4"};
  size_t read = 0;
  for (int round = 0; round < 400; ++round) {
    // At least one column, since an answer without columns is always declined and would test
    // nothing.
    const size_t columns = 1 + pick(5);
    std::vector<std::string> types;
    std::string metadata = "[";
    for (size_t c = 0; c < columns; ++c) {
      types.push_back(kTypes[pick(std::size(kTypes))]);
      metadata += StrCat(c == 0 ? "" : ",", R"({"type":")", types.back(), R"(","name":"c)", c, R"(","index":)", c, "}");
    }
    metadata += "]";
    std::string rows = "[";
    // Now and then more rows than the reader reads before it sizes its columns.
    for (size_t r = 0, n = pick(8) == 0 ? 60 + pick(120) : pick(30); r < n; ++r) {
      rows += r == 0 ? "[" : ",[";
      for (size_t c = 0; c < columns; ++c) {
        if (c > 0) rows += pick(20) == 0 ? " , " : ",";
        const std::string& type = types[c];
        // About one cell in 200 ignores its column's type. It can still fit by chance, "x" in a
        // text column or true in a boolean one, so the test does not predict a decline.
        if (pick(200) == 0) {
          rows += pick(2) == 0 ? "true" : "\"x\"";  // most likely a misfit
        } else if (type == "str" || type == "ip4") {
          rows += text();
        } else if (type == "bool") {
          rows += pick(3) == 0 ? "null" : pick(2) == 0 ? "true" : "false";
        } else if (type == "timestamp") {
          // Nearly always a present-day time. One in a hundred comes from number() and may be null
          // or out of range, which a time column does not accept.
          rows += pick(100) == 0 ? number() : std::to_string(1700000000000 + static_cast<int64_t>(pick(1000000)));
        } else {
          rows += number();
        }
      }
      // Now and then a row is left unclosed, which breaks the whole answer. Reading it anyway
      // would show up as a mismatch, because the general road then returns a decoding error.
      rows += pick(300) == 0 ? "" : "]";
    }
    rows += "]";
    const std::string answer = Answer(metadata, rows);
    SCOPED_TRACE(answer);
    const std::string direct = DirectRoad(answer);
    // A decline is always allowed, so it cannot be a failure here; only answers that were read are
    // compared and counted.
    if (direct == "declined") continue;
    ++read;
    EXPECT_TRUE(direct == GeneralRoad(answer)) << direct;
  }
  // Without this bound, a reader that declined everything would pass the loop above with nothing
  // compared.
  EXPECT_GT(read, 100u);  // the usual answers are read here
}

// The columns are sized from the first rows: when the later ones are much
// longer, or there are far fewer of them than those suggest, the frame is the
// same. Strings empty, null, escaped and plain side by side in several columns.
TEST(ReadMetricsFrameTest, ReadsRowsUnlikeTheFirstOnes) {
  // Three text columns with a time and a boolean between them, so that strings of different
  // columns alternate within each row.
  constexpr std::string_view kStrings =
      R"([{"type":"str","name":"a"},{"type":"timestamp","name":"t"},{"type":"str","name":"b"},)"
      R"({"type":"bool","name":"c"},{"type":"str","name":"d"}])";
  std::string short_first = "[", long_later = "[";
  for (int r = 0; r < 3000; ++r) {
    const bool early = r < 100;
    const std::string row = StrCat(r == 0 ? "[" : ",[", early ? "null" : StrCat("\"", std::string(r % 300, 'x'), "\""),
                                   ",", r, ",", r % 3 == 0 ? "\"\"" : R"("caf\u00e9 \"q\"")", ",",
                                   early ? "null" : "true", ",", r % 5 == 0 ? R"("plain")" : "null", "]");
    short_first += row;
    // The same rows the other way round: long ones first, then few short ones.
    if (r < 200) long_later += StrCat(r == 0 ? "[" : ",[", R"(")", std::string(1000, 'y'), R"(",1,"z",true,"")", "]");
  }
  short_first += "]";
  // After 200 rows with a 1000-byte string each comes a single short row of nulls, the 201st and
  // last. Only its time is set, as a time cannot be null.
  long_later += ",[null,2,null,null,null]]";
  for (const std::string& answer : {Answer(kStrings, short_first), Answer(kStrings, long_later)}) {
    const std::string direct = DirectRoad(answer);
    ASSERT_NE(direct, "declined");
    EXPECT_TRUE(direct == GeneralRoad(answer));
  }
}

// A large answer lives in mapped pages: those it has read are given back
// while the frame is written, and the frame is the general road's.
TEST(ReadMetricsFrameTest, GivesBackTheAnswerItHasRead) {
  // The number cell is r / 4 written exactly: row 7 gives 7 / 4 = 1, a point and 3 * 25 = 75, so
  // 1.75.
  std::string rows = "[";
  for (int r = 0; r < 200000; ++r) {
    rows += StrCat(r == 0 ? "[" : ",[", 1700000000000 + r, R"(,"host-)", r % 97, R"( with a longer text",)", r / 4, ".",
                   r % 4 * 25, r % 3 == 0 ? ",true]" : ",false]");
  }
  rows += "]";
  const std::string answer = Answer(kAllKinds, rows);
  // The checks at the end look at the third granule, so the answer must reach well past it, and
  // its buffer must be mapped for pages to be given back at all.
  ASSERT_GT(answer.size(), 4 * PageMemory::kGranule);
  PageVector<char> buffer = Padded(answer);
  ASSERT_TRUE(buffer.mapped());
  Result<std::unique_ptr<Frame>> frame = ReadMetricsFrame("metrics", buffer, "A");
  ASSERT_TRUE(frame.ok());
  ASSERT_NE(*frame, nullptr);
  EXPECT_EQ((*frame)->Rows(), 200000u);
  // Compared with the road taken by `answer`, because `buffer` no longer holds the whole text.
  EXPECT_TRUE(*EncodeFrame(**frame) == GeneralRoad(answer));
  // The answer began with a brace and holds no NUL byte, so a zero here can only come from pages
  // given back, which read as zeros afterwards. The next line checks the same at the end of the
  // third granule.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[3 * PageMemory::kGranule - 1], 0);
}

}  // namespace
}  // namespace quarnix
