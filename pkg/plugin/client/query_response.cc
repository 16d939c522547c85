#include "pkg/plugin/client/query_response.h"

#include <array>
#include <utility>

#include "base/json_decode.h"
#include "base/strings.h"

namespace quarnix {

namespace {

// An element count that simdjson keeps on its tape only below this value;
// larger arrays are counted by walking them.
constexpr size_t kSaturatedScopeCount = 0xFFFFFF;

// Calls read(k, key, value) for each member of the object `value` whose key
// equals keys[k] ignoring ASCII case and whose value is not null, in
// document order; stops at the first failure. `path` names `value` in the
// message when it is not an object.
template <size_t N, typename Read>
Error ReadMembers(simdjson::dom::element value, std::string_view path, const std::array<std::string_view, N>& keys,
                  Read read) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) {
    return JsonTypeError(path, "an object", DescribeJsonFound(value));
  }
  for (simdjson::dom::key_value_pair member : object) {
    for (size_t k = 0; k < N; ++k) {
      if (!EqualsIgnoreCase(member.key, keys[k])) continue;
      if (!member.value.is_null()) {
        if (Error err = read(k, member.key, member.value)) return err;
      }
      break;
    }
  }
  return Error();
}

// Reads one column description the usual way: strings, an int64 index.
// False when a member needs the general reader, whose reading is the same
// but which also accepts integers written as 4.0 or 1e3 and words the
// failures.
bool ReadColumnQuickly(simdjson::dom::element column, ResponseMetadata& m) {
  simdjson::dom::object object;
  if (column.get_object().get(object) != simdjson::SUCCESS) return false;
  for (simdjson::dom::key_value_pair member : object) {
    const std::string_view key = member.key;
    if (key.size() == 4) {
      std::string* text = EqualsIgnoreCase(key, "type") ? &m.Type : EqualsIgnoreCase(key, "name") ? &m.Name : nullptr;
      if (text == nullptr) continue;
      std::string_view value;
      if (member.value.get_string().get(value) == simdjson::SUCCESS) {
        text->assign(value);
      } else if (!member.value.is_null()) {
        return false;
      }
    } else if (key.size() == 5 && EqualsIgnoreCase(key, "index")) {
      if (member.value.type() == simdjson::dom::element_type::INT64) {
        m.Index = member.value.get_int64().value_unsafe();
      } else if (!member.value.is_null()) {
        return false;
      }
    }
  }
  return true;
}

// `parent` and `key` name the member, for messages.
Error ReadMetadata(simdjson::dom::element value, std::string_view parent, std::string_view key,
                   std::vector<ResponseMetadata>& out) {
  simdjson::dom::array columns;
  if (value.get_array().get(columns) != simdjson::SUCCESS) {
    return JsonTypeError(JsonMemberPath(parent, key), "an array", DescribeJsonFound(value));
  }
  out.clear();
  out.reserve(columns.size());  // exact below kSaturatedScopeCount, a hint above
  size_t i = 0;
  for (simdjson::dom::element column : columns) {
    ResponseMetadata& m = out.emplace_back();
    if (!column.is_null() && !ReadColumnQuickly(column, m)) {
      // The general reader reads every member again, in the same order, so
      // the column ends up as if it had read it alone.
      const std::array<JsonField, 3> fields = {
          JsonField::String("type", &m.Type),
          JsonField::String("name", &m.Name),
          JsonField::Int64("index", &m.Index),
      };
      if (Error err = DecodeJsonObject(column, fields, JsonIndexPath(JsonMemberPath(parent, key), i))) return err;
    }
    ++i;
  }
  return Error();
}

Error ReadRows(simdjson::dom::element value, std::string_view parent, std::string_view key, ResponseRows& out) {
  simdjson::dom::array rows;
  if (value.get_array().get(rows) != simdjson::SUCCESS) {
    return JsonTypeError(JsonMemberPath(parent, key), "an array", DescribeJsonFound(value));
  }
  // One walk over the rows checks their kinds, counts them and sums the
  // string bytes per cell position.
  size_t count = 0;
  std::vector<size_t> text_bytes;
  for (simdjson::dom::element row : rows) {
    simdjson::dom::array cells;
    if (row.get_array().get(cells) == simdjson::SUCCESS) {
      size_t i = 0;
      for (simdjson::dom::element cell : cells) {
        if (cell.type() == simdjson::dom::element_type::STRING) {
          if (i >= text_bytes.size()) text_bytes.resize(i + 1, 0);
          text_bytes[i] += cell.get_string_length().value_unsafe();
        }
        ++i;
      }
    } else if (!row.is_null()) {
      return JsonTypeError(JsonIndexPath(JsonMemberPath(parent, key), count), "an array", DescribeJsonFound(row));
    }
    ++count;
  }
  out = ResponseRows(rows, count, std::move(text_bytes));
  return Error();
}

Error ReadObject(simdjson::dom::element value, std::string_view path, ResponseObject& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"metadata", "d"};
  return ReadMembers(value, path, kKeys, [&](size_t k, std::string_view key, simdjson::dom::element member) {
    return k == 0 ? ReadMetadata(member, path, key, out.Metadata) : ReadRows(member, path, key, out.D);
  });
}

}  // namespace

ResponseRow::ResponseRow(simdjson::dom::element row) : present_(row.get_array().get(cells_) == simdjson::SUCCESS) {}

size_t ResponseRow::size() const {
  if (!present_) return 0;
  const size_t n = cells_.size();
  if (n < kSaturatedScopeCount) return n;
  size_t counted = 0;
  for (auto it = cells_.begin(); it != cells_.end(); ++it) ++counted;
  return counted;
}

Result<QueryResponse> DecodeQueryResponse(std::string body, JsonParserPool& pool) {
  if (body.capacity() - body.size() < kJsonPadding) body.reserve(body.size() + kJsonPadding);
  return DecodeQueryResponseInPlace(body, true, pool);
}

Result<QueryResponse> DecodeQueryResponseInPlace(std::string_view body, bool padded, JsonParserPool& pool) {
  QueryResponse response;
  response.parsed_ = pool.Acquire();
  Result<simdjson::dom::element> root = ParseJsonDom(response.parsed_.parser(), body, padded);
  if (!root.ok()) return root.error();

  if (root->is_null()) return response;
  static constexpr std::array<std::string_view, 1> kKeys = {"object"};
  if (Error err = ReadMembers(*root, {}, kKeys, [&](size_t, std::string_view key, simdjson::dom::element member) {
        return ReadObject(member, key, response.object);
      })) {
    return err;
  }
  return response;
}

Result<std::vector<ResponseMetadata>> DecodeResponseMetadata(std::string_view text, JsonParserPool& pool) {
  JsonParserPool::Lease lease = pool.Acquire();
  Result<simdjson::dom::element> root = ParseJsonDom(lease.parser(), text, false);
  if (!root.ok()) return root.error();
  std::vector<ResponseMetadata> metadata;
  if (Error err = ReadMetadata(*root, "object", "metadata", metadata)) return err;
  return metadata;
}

Result<QueryResponse> DecodeQueryResponse(std::string body) {
  return DecodeQueryResponse(std::move(body), JsonParserPool::Default());
}

}  // namespace quarnix
