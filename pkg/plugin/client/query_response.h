// QueryResponse: the decoded answer of a successful search, in the service's
// compact form: one list of column descriptions and one list of rows.
//
//   {"object":{"metadata":[{"type":"str","name":"host","index":0},...],
//              "d":[["web-1",...],...]}}
//
// Decoding rules:
//   - member keys are matched without regard to ASCII letter case; members
//     with other keys are ignored at every level; when a key occurs twice the
//     later member wins;
//   - a missing or null "object", "metadata", "d", "type", "name" or "index"
//     leaves its member empty (zero); a null column description is a column
//     with all three members empty, and a null row is a row without cells;
//   - a member of the wrong JSON kind makes the whole answer undecodable, with
//     a message naming the member, what it must be and what was found, e.g.
//       "object.metadata[2].index" must be an int64, found number 1.5
//       "object.d[7]" must be an array, found number 5
//   - a body that is not JSON gives the JSON reader's message, with the byte
//     offset of the fault (base/json.h);
//   - cells are not checked here: each keeps its JSON kind (number, string,
//     boolean, null, array or object). Numbers are binary64 values, integers
//     beyond the 64-bit ranges included. The conversion into a frame
//     (pkg/plugin/fields) decides what each kind means for its column.
//
// The rows are not copied into a tree of values: the response keeps the
// parsed document (the parser's tape and string copy) and hands out cells as
// simdjson DOM elements that read it in place, so no cell allocates. The
// parser comes from a JsonParserPool and goes back to it when the response is
// destroyed.
//
// Tests and tools build a QueryResponse from JSON text with
// DecodeQueryResponse.
//
// Thread-safety: a QueryResponse is move-only; const methods may be used from
// several threads at once. Decoding is thread-safe.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_QUERY_RESPONSE_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_QUERY_RESPONSE_H_

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_parser_pool.h"
#include "base/result.h"

namespace quarnix {

// One result column as the service describes it.
struct ResponseMetadata {
  std::string Type;   // the service's type name, e.g. "str", "int8", "timestamp"
  std::string Name;   // the column name
  int64_t Index = 0;  // the column position as the service states it; not used

  friend bool operator==(const ResponseMetadata&, const ResponseMetadata&) = default;
};

// One row: its cells in column order. A null row has no cells.
class ResponseRow {
 public:
  using iterator = simdjson::dom::array::iterator;

  ResponseRow() = default;
  explicit ResponseRow(simdjson::dom::element row);

  size_t size() const;
  bool empty() const { return size() == 0; }
  iterator begin() const { return present_ ? cells_.begin() : iterator(); }
  iterator end() const { return present_ ? cells_.end() : iterator(); }

 private:
  simdjson::dom::array cells_;
  bool present_ = false;
};

// The rows of an answer, read in place from the parsed document.
class ResponseRows {
 public:
  class iterator {
   public:
    using value_type = ResponseRow;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(simdjson::dom::array::iterator it) : it_(it) {}
    ResponseRow operator*() const { return ResponseRow(*it_); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const iterator& other) const { return it_ == other.it_; }

   private:
    simdjson::dom::array::iterator it_;
  };

  ResponseRows() = default;
  // `rows` must be an array whose elements are arrays or nulls, holding `count`
  // elements; DecodeQueryResponse checks both. `textBytes[i]` is the total
  // length of the string cells at position i over all rows.
  ResponseRows(simdjson::dom::array rows, size_t count, std::vector<size_t> text_bytes)
      : rows_(rows), count_(count), text_bytes_(std::move(text_bytes)) {}

  size_t size() const { return count_; }
  // The bytes of all string cells at cell position `i`, so that a consumer can
  // size its text buffers once.
  size_t TextBytesAt(size_t i) const { return i < text_bytes_.size() ? text_bytes_[i] : 0; }
  bool empty() const { return count_ == 0; }
  iterator begin() const { return count_ == 0 ? iterator() : iterator(rows_.begin()); }
  iterator end() const { return count_ == 0 ? iterator() : iterator(rows_.end()); }

 private:
  simdjson::dom::array rows_;
  size_t count_ = 0;
  std::vector<size_t> text_bytes_;
};

// The member under "object".
struct ResponseObject {
  std::vector<ResponseMetadata> Metadata;  // "metadata": one entry per column, in order
  ResponseRows D;                          // "d": the rows
};

class QueryResponse {
 public:
  // An empty answer: no columns, no rows.
  QueryResponse() = default;
  QueryResponse(QueryResponse&&) noexcept = default;
  QueryResponse& operator=(QueryResponse&&) noexcept = default;

  ResponseObject object;

 private:
  friend Result<QueryResponse> DecodeQueryResponseInPlace(std::string_view body, bool padded, JsonParserPool& pool);

  // Holds the parsed document that Object.D reads (nothing reads it while
  // the response is destroyed or assigned).
  JsonParserPool::Lease parsed_;
};

// Decodes a search answer body with a parser from `pool`. Takes the body so
// that it is parsed in place; a body without kJsonPadding bytes of spare
// capacity is first moved into a bigger buffer.
Result<QueryResponse> DecodeQueryResponse(std::string body, JsonParserPool& pool);
// The same with JsonParserPool::Default().
Result<QueryResponse> DecodeQueryResponse(std::string body);
// Decodes `body` without taking it, for callers that reuse one body buffer
// across searches. With `padded`, the kJsonPadding bytes after the body's
// end must be readable (spare capacity of its buffer) and the body is parsed
// in place; without, it is copied first (see ParseJsonDom). The response
// does not refer to `body` afterwards.
Result<QueryResponse> DecodeQueryResponseInPlace(std::string_view body, bool padded, JsonParserPool& pool);

// The column descriptions of an answer, read by the rules above from the
// JSON text of its "metadata" member alone (an array), for readers that take
// the rows apart themselves. Messages name the member "object.metadata".
Result<std::vector<ResponseMetadata>> DecodeResponseMetadata(std::string_view text, JsonParserPool& pool);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_QUERY_RESPONSE_H_
