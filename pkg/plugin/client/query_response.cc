#include "pkg/plugin/client/query_response.h"

#include <array>
#include <utility>

#include "base/json.h"

namespace quarnix {

namespace {

// An element count that simdjson keeps on its tape only below this value;
// larger arrays are counted by walking them.
constexpr size_t kSaturatedScopeCount = 0xFFFFFF;

Error readMetadata(simdjson::dom::element value, std::string_view path,
                   std::vector<ResponseMetadata>& out) {
  simdjson::dom::array columns;
  if (value.get_array().get(columns) != simdjson::SUCCESS) {
    return JsonTypeError(path, "an array", DescribeJsonFound(value));
  }
  out.clear();
  out.reserve(columns.size());  // exact below kSaturatedScopeCount, a hint above
  size_t i = 0;
  for (simdjson::dom::element column : columns) {
    ResponseMetadata& m = out.emplace_back();
    const std::array<JsonField, 3> fields = {
        JsonField::String("type", &m.Type),
        JsonField::String("name", &m.Name),
        JsonField::Int64("index", &m.Index),
    };
    // The column's path is only needed for a message: a failed column is
    // read again with it (to the same failure).
    if (DecodeJsonObject(column, fields)) return DecodeJsonObject(column, fields, JsonIndexPath(path, i));
    ++i;
  }
  return Error();
}

Error readRows(simdjson::dom::element value, std::string_view path, ResponseRows& out) {
  simdjson::dom::array rows;
  if (value.get_array().get(rows) != simdjson::SUCCESS) {
    return JsonTypeError(path, "an array", DescribeJsonFound(value));
  }
  // One walk over the rows checks their kinds, counts them and sums the
  // string bytes per cell position.
  size_t count = 0;
  std::vector<size_t> textBytes;
  for (simdjson::dom::element row : rows) {
    simdjson::dom::array cells;
    if (row.get_array().get(cells) == simdjson::SUCCESS) {
      size_t i = 0;
      for (simdjson::dom::element cell : cells) {
        if (cell.type() == simdjson::dom::element_type::STRING) {
          if (i >= textBytes.size()) textBytes.resize(i + 1, 0);
          textBytes[i] += cell.get_string_length().value_unsafe();
        }
        ++i;
      }
    } else if (!row.is_null()) {
      return JsonTypeError(JsonIndexPath(path, count), "an array", DescribeJsonFound(row));
    }
    ++count;
  }
  out = ResponseRows(rows, count, std::move(textBytes));
  return Error();
}

Error readObject(simdjson::dom::element value, std::string_view path, ResponseObject& out) {
  const std::array<JsonField, 2> fields = {
      JsonField::Custom("metadata",
                        [&out](simdjson::dom::element v, std::string_view p) {
                          return readMetadata(v, p, out.Metadata);
                        }),
      JsonField::Custom("d",
                        [&out](simdjson::dom::element v, std::string_view p) {
                          return readRows(v, p, out.D);
                        }),
  };
  return DecodeJsonObject(value, fields, path);
}

}  // namespace

ResponseRow::ResponseRow(simdjson::dom::element row)
    : present_(row.get_array().get(cells_) == simdjson::SUCCESS) {}

size_t ResponseRow::size() const {
  if (!present_) return 0;
  const size_t n = cells_.size();
  if (n < kSaturatedScopeCount) return n;
  size_t counted = 0;
  for (auto it = cells_.begin(); it != cells_.end(); ++it) ++counted;
  return counted;
}

Result<QueryResponse> DecodeQueryResponse(std::string body, JsonParserPool& pool) {
  if (body.capacity() - body.size() < kResponseBodyPadding) {
    body.reserve(body.size() + kResponseBodyPadding);
  }
  return DecodeQueryResponseInPlace(body, true, pool);
}

Result<QueryResponse> DecodeQueryResponseInPlace(std::string_view body, bool padded, JsonParserPool& pool) {
  if (!padded) {
    // The parser reads up to kResponseBodyPadding bytes past the end. Copy
    // into a padded buffer that is freed afterwards, rather than let the
    // pooled parser copy into a buffer of its own that it would keep.
    std::string copy;
    copy.reserve(body.size() + kResponseBodyPadding);
    copy.assign(body);
    return DecodeQueryResponseInPlace(copy, true, pool);
  }
  QueryResponse response;
  response.parsed_ = pool.Acquire();
  Result<simdjson::dom::element> root = ParseJsonDom(response.parsed_.parser(), body, padded);
  if (!root.ok()) return root.error();

  ResponseObject& object = response.Object;
  const std::array<JsonField, 1> fields = {
      JsonField::Custom("object",
                        [&object](simdjson::dom::element v, std::string_view p) {
                          return readObject(v, p, object);
                        }),
  };
  if (Error err = DecodeJsonObject(*root, fields)) return err;
  return response;
}

Result<QueryResponse> DecodeQueryResponse(std::string body) {
  return DecodeQueryResponse(std::move(body), JsonParserPool::Default());
}

}  // namespace quarnix
