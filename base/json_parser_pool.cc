/*
 * Lends simdjson parsers from a last-in, first-out stack and takes them back while their counted
 * memory fits the budget. Acquire moves a parser into a Lease; destroying or overwriting that
 * lease goes through Return to Release, which stacks the parser or frees it. The stack and its
 * byte count change together under mu_.
 */
#include "base/json_parser_pool.h"

#include <utility>

namespace quarnix {

namespace {

size_t Footprint(const simdjson::dom::parser& parser) {
  return parser.capacity() * JsonParserPool::kParserBytesPerAnswerByte;
}

}  // namespace

JsonParserPool::Lease& JsonParserPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    parser_ = std::move(other.parser_);
  }
  return *this;
}

JsonParserPool::Lease::~Lease() { Return(); }

void JsonParserPool::Lease::Return() {
  // The defaulted move constructor leaves pool_ set in the moved-from lease; its null parser_ is
  // what prevents a second return.
  if (parser_ != nullptr && pool_ != nullptr) pool_->Release(std::move(parser_));
  parser_.reset();
  pool_ = nullptr;
}

JsonParserPool::JsonParserPool(size_t budget_bytes) : budget_bytes_(budget_bytes) {}

JsonParserPool& JsonParserPool::Default() {
  static JsonParserPool* pool = new JsonParserPool(kDefaultBudgetBytes);
  return *pool;
}

JsonParserPool::Lease JsonParserPool::Acquire() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<simdjson::dom::parser> parser = std::move(idle_.back());
      idle_.pop_back();
      retained_bytes_ -= Footprint(*parser);
      return Lease(this, std::move(parser));
    }
  }
  return Lease(this, std::make_unique<simdjson::dom::parser>());
}

void JsonParserPool::Release(std::unique_ptr<simdjson::dom::parser> parser) {
  const size_t footprint = Footprint(*parser);
  {
    MutexLock lock(mu_);
    // retained_bytes_ never exceeds budget_bytes_, so the subtraction cannot wrap. A parser that
    // has read nothing counts as 0 bytes and would fit a budget of 0, hence the separate test.
    if (budget_bytes_ > 0 && footprint <= budget_bytes_ - retained_bytes_) {
      retained_bytes_ += footprint;
      idle_.push_back(std::move(parser));
      return;
    }
  }
  // Too big to keep: its buffers are freed here, outside the lock.
}

size_t JsonParserPool::IdleParsers() const {
  MutexLock lock(mu_);
  return idle_.size();
}

size_t JsonParserPool::RetainedBytes() const {
  MutexLock lock(mu_);
  return retained_bytes_;
}

}  // namespace quarnix
