#include "base/json_parser_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace quarnix {
namespace {

// The value of `text` read with a parser of `pool`, as compact JSON.
std::string Reread(JsonParserPool& pool, const std::string& text) {
  JsonParserPool::Lease lease = pool.Acquire();
  Result<simdjson::dom::element> element = ParseJsonDom(lease.parser(), text);
  return element.ok() ? JsonValueFromDom(*element).ToJson() : element.error().message();
}

TEST(JsonParserPoolTest, LeasesHoldTheirParserAndGiveItBack) {
  JsonParserPool pool(JsonParserPool::kDefaultBudgetBytes);
  {
    JsonParserPool::Lease a = pool.Acquire();
    JsonParserPool::Lease b = pool.Acquire();
    ASSERT_TRUE(a && b);
    EXPECT_NE(&a.parser(), &b.parser());
    EXPECT_EQ(pool.IdleParsers(), 0u);
    JsonParserPool::Lease moved = std::move(a);
    EXPECT_FALSE(a);  // NOLINT: a moved-from lease is empty by contract
    EXPECT_EQ(pool.IdleParsers(), 0u);
  }
  EXPECT_EQ(pool.IdleParsers(), 2u);
  // The most recently returned parser goes out first: no new one is made.
  simdjson::dom::parser* idle = nullptr;
  {
    JsonParserPool::Lease again = pool.Acquire();
    idle = &again.parser();
    EXPECT_EQ(pool.IdleParsers(), 1u);
  }
  JsonParserPool::Lease same = pool.Acquire();
  EXPECT_EQ(&same.parser(), idle);
}

TEST(JsonParserPoolTest, KeepsParsersOnlyWithinTheBudget) {
  std::string big = "[12345678";
  for (int i = 1; i < 10000; ++i) big += ",12345678";
  big += "]";
  // Room for small parsers only: the one that read the big document is freed.
  JsonParserPool pool(big.size());
  EXPECT_EQ(Reread(pool, big).size(), big.size());
  EXPECT_EQ(pool.IdleParsers(), 0u);
  EXPECT_EQ(pool.RetainedBytes(), 0u);
  EXPECT_EQ(Reread(pool, "[1]"), "[1]");
  EXPECT_EQ(pool.IdleParsers(), 1u);
  EXPECT_LE(pool.RetainedBytes(), big.size());

  JsonParserPool none(0);
  EXPECT_EQ(Reread(none, "[1]"), "[1]");
  EXPECT_EQ(none.IdleParsers(), 0u);
}

// ParseJson reads with the process-wide pool: one document after another
// take the same warm parser instead of making new ones.
TEST(JsonParserPoolTest, ParseJsonReusesTheDefaultPoolsParsers) {
  JsonParserPool& pool = JsonParserPool::Default();
  ASSERT_TRUE(ParseJson(R"({"queryText":"from t select a"})").ok());
  const size_t idle = pool.IdleParsers();
  EXPECT_GE(idle, 1u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(ParseJson(R"({"queryText":"from t select a","n":)" + std::to_string(i) + "}").ok());
    EXPECT_FALSE(ParseJson("[1,").ok());
  }
  EXPECT_EQ(pool.IdleParsers(), idle);
}

// Texts without padding are copied: into the parser's own buffer when short,
// into a buffer freed after the parse when long; either way the text may go
// at once.
TEST(JsonParserPoolTest, UnpaddedTextsOfAnyLengthParseAlike) {
  JsonParserPool pool(JsonParserPool::kDefaultBudgetBytes);
  for (const size_t length : {size_t{10}, kJsonKeptCopyBytes, kJsonKeptCopyBytes + 1, 4 * kJsonKeptCopyBytes}) {
    const std::string doc = "[\"" + std::string(length, 'x') + "\"]";
    JsonParserPool::Lease lease = pool.Acquire();
    Result<simdjson::dom::element> element = [&] {
      std::string text = doc;
      text.shrink_to_fit();
      return ParseJsonDom(lease.parser(), text);
    }();
    ASSERT_TRUE(element.ok()) << length << ": " << element.error().message();
    EXPECT_EQ(JsonValueFromDom(*element).ToJson(), doc) << length;
  }
}

}  // namespace
}  // namespace quarnix
