// JsonParserPool keeps simdjson DOM parsers for reuse between documents: it
// is the one way the process holds a parser beyond one parse (search answers,
// query documents, settings, everything ParseJson reads). A document is
// parsed with ParseJsonDom (base/json.h), which also holds the rule for text
// without padding.
//
// A DOM parser sizes its buffers (structural index, tape, string copy) for the
// largest document it has read. Taking a parser that has already read a
// document of similar size means that parsing allocates nothing and touches
// memory pages that are already mapped, which for large answers costs as much
// as the parse itself.
// The pool keeps idle parsers only up to a memory budget, so one huge answer
// does not pin its buffers for the rest of the process: a parser that has read
// an answer of N bytes is counted as kParserBytesPerAnswerByte * N bytes (what
// its buffers really hold after such a parse), and a returned parser that
// would push the idle total past the budget is freed instead.
//
// A Lease hands one parser to one user at a time; the parsed document lives
// inside the parser, so whoever reads the document keeps the lease.
//
// Thread-safety: Acquire and the destruction of leases may run on any threads
// concurrently. A pool must outlive its leases. A leased parser is used by one
// thread at a time.
#ifndef QUARNIX_BASE_JSON_PARSER_POOL_H_
#define QUARNIX_BASE_JSON_PARSER_POOL_H_

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace quarnix {

class JsonParserPool {
 public:
  // What the process-wide pool retains at most: 64 MiB.
  static constexpr size_t kDefaultBudgetBytes = size_t{64} << 20;
  // Memory a parser holds per byte of the largest answer it has read: the
  // tape (about half a byte per answer byte for typical answers), the string
  // copy (up to one byte) and the structural index (about half a byte).
  static constexpr size_t kParserBytesPerAnswerByte = 2;

  // One parser on loan; returns it to the pool when destroyed. Move-only. An
  // empty lease (default-constructed or moved from) holds no parser.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    explicit operator bool() const { return parser_ != nullptr; }
    simdjson::dom::parser& parser() { return *parser_; }

   private:
    friend class JsonParserPool;
    Lease(JsonParserPool* pool, std::unique_ptr<simdjson::dom::parser> parser)
        : pool_(pool), parser_(std::move(parser)) {}
    void Return();

    JsonParserPool* pool_ = nullptr;
    std::unique_ptr<simdjson::dom::parser> parser_;
  };

  // A pool that keeps idle parsers worth at most `budget_bytes`; a budget of 0
  // keeps none, so every lease starts with a fresh parser.
  explicit JsonParserPool(size_t budget_bytes);
  JsonParserPool(const JsonParserPool&) = delete;
  JsonParserPool& operator=(const JsonParserPool&) = delete;

  // The process-wide pool with kDefaultBudgetBytes; never destroyed.
  static JsonParserPool& Default();

  // The most recently returned idle parser, or a new one.
  Lease Acquire();

  // Idle parsers and the memory they are counted for.
  size_t IdleParsers() const;
  size_t RetainedBytes() const;

 private:
  void Release(std::unique_ptr<simdjson::dom::parser> parser);

  const size_t budget_bytes_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<simdjson::dom::parser>> idle_ GUARDED_BY(mu_);
  size_t retained_bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_JSON_PARSER_POOL_H_
