#include "base/json.h"

#include "base/json_error_locator.h"
#include "base/json_parser_pool.h"
#include "base/json_writer.h"

namespace quarnix {

// ---- JsonValue ----------------------------------------------------------------

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kNull: return "null";
    case JsonKind::kString: return "string";
    case JsonKind::kNumber: return "number";
    case JsonKind::kBool: return "boolean";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "unknown";
}

namespace {

void AppendValueJson(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::kNull: w.Null(); break;
    case JsonKind::kString: w.String(*v.AsString()); break;
    case JsonKind::kNumber: w.Number(*v.AsNumber()); break;
    case JsonKind::kBool: w.Bool(*v.AsBool()); break;
    case JsonKind::kArray:
      w.BeginArray();
      for (const JsonValue& e : *v.AsArray()) AppendValueJson(w, e);
      w.EndArray();
      break;
    case JsonKind::kObject:
      w.BeginObject();
      for (const auto& [key, e] : *v.AsObject()) {
        w.Key(key);
        AppendValueJson(w, e);
      }
      w.EndObject();
      break;
  }
}

}  // namespace

std::string JsonValue::ToJson() const {
  std::string out;
  JsonWriter w(out);
  AppendValueJson(w, *this);
  return out;
}

// ---- Parsing ----------------------------------------------------------------

Result<simdjson::dom::element> ParseJsonDom(simdjson::dom::parser& parser, std::string_view text, bool padded) {
  if (!padded && text.size() > kJsonKeptCopyBytes) {
    std::string copy;
    copy.reserve(text.size() + kJsonPadding);
    copy.assign(text);
    return ParseJsonDom(parser, copy, true);  // the DOM keeps no reference to the text
  }
  simdjson::dom::element element;
  simdjson::error_code code = parser.parse(text.data(), text.size(), !padded).get(element);
  if (code == simdjson::SUCCESS) return element;
  if (code == simdjson::NUMBER_ERROR || code == simdjson::STRING_ERROR || code == simdjson::UTF8_ERROR) {
    // Perhaps valid JSON that simdjson cannot store as written: repair a copy.
    Result<std::string> repaired = RepairJson(text, code);
    if (!repaired.ok()) return repaired.error();
    if (parser.parse(*repaired).get(element) == simdjson::SUCCESS) return element;
  }
  return DescribeJsonError(text, code);
}

namespace {

// The value of `e`, with arrays and objects left empty (an array with room
// for its elements).
JsonValue ShellFromDom(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE: return JsonValue();
    case element_type::STRING: return JsonValue(std::string_view(e.get_string().value_unsafe()));
    case element_type::INT64: return JsonValue(static_cast<double>(e.get_int64().value_unsafe()));
    case element_type::UINT64: return JsonValue(static_cast<double>(e.get_uint64().value_unsafe()));
    case element_type::DOUBLE: return JsonValue(e.get_double().value_unsafe());
    case element_type::BOOL: return JsonValue(e.get_bool().value_unsafe());
    case element_type::ARRAY: {
      JsonArray out;
      out.reserve(e.get_array().value_unsafe().size());
      return JsonValue(std::move(out));
    }
    case element_type::OBJECT: return JsonValue(JsonObject());
  }
  return JsonValue();
}

}  // namespace

JsonValue JsonValueFromDom(simdjson::dom::element e) {
  // Depth first with a list of the open arrays and objects instead of
  // recursion, so that the deepest document takes no deep stack (queries
  // are read on threads with small stacks).
  struct Open {
    JsonValue* value;  // the array or object being filled
    simdjson::dom::array::iterator next_element, elements_end;
    simdjson::dom::object::iterator next_member, members_end;
  };
  // Kept by the thread, so that converting a document allocates nothing
  // for it; given back after an unusually deep one.
  constexpr size_t kKeptOpen = 64;
  thread_local std::vector<Open> open;
  open.clear();
  auto start = [](JsonValue* value, simdjson::dom::element from) {
    simdjson::dom::array array;
    simdjson::dom::object object;
    if (from.get_array().get(array) == simdjson::SUCCESS) {
      open.push_back({value, array.begin(), array.end(), {}, {}});
    } else if (from.get_object().get(object) == simdjson::SUCCESS) {
      open.push_back({value, {}, {}, object.begin(), object.end()});
    }
  };
  JsonValue root = ShellFromDom(e);
  start(&root, e);
  while (!open.empty()) {
    Open& top = open.back();
    // Only the last child of a container is ever open, so growing the
    // container moves no value that a pointer in `open` names.
    if (JsonArray* array = top.value->AsArray()) {
      if (top.next_element == top.elements_end) {
        open.pop_back();
        continue;
      }
      const simdjson::dom::element child = *top.next_element;
      ++top.next_element;
      array->push_back(ShellFromDom(child));
      start(&array->back(), child);
    } else {
      if (top.next_member == top.members_end) {
        open.pop_back();
        continue;
      }
      const simdjson::dom::key_value_pair member = *top.next_member;
      ++top.next_member;
      auto [it, inserted] =
          top.value->AsObject()->insert_or_assign(std::string(member.key), ShellFromDom(member.value));
      start(&it->second, member.value);
    }
  }
  if (open.capacity() > kKeptOpen) std::vector<Open>().swap(open);
  return root;
}

Result<JsonValue> ParseJson(std::string_view text) {
  JsonParserPool::Lease lease = JsonParserPool::Default().Acquire();
  Result<simdjson::dom::element> element = ParseJsonDom(lease.parser(), text);
  if (!element.ok()) return element.error();
  return JsonValueFromDom(*element);
}

}  // namespace quarnix
