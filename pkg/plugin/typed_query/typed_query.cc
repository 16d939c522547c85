/*
 * Decodes a query's JSON document into a map and reads single members from it on demand.
 * NewTypedQuery checks just that the document is an object or null; a member's type is checked
 * when its accessor runs, so a bad "format" does not keep "queryText" from being read. The two
 * text accessors share TextMember and have no default, while Format falls back to the table.
 */
#include "pkg/plugin/typed_query/typed_query.h"

#include "base/json_decode.h"
#include "base/strings.h"

namespace quarnix {

namespace {

constexpr std::string_view kQueryTextKey = "queryText";
constexpr std::string_view kPragmaKey = "pragma";
constexpr std::string_view kFormatKey = "format";

Result<std::string> TextMember(const JsonObject& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return Error::New(StrCat(GoQuote(key), " is missing"));
  if (const std::string* text = it->second.AsString()) return *text;
  return JsonTypeError(key, "a string", DescribeJsonFound(it->second));
}

}  // namespace

bool BackendQuery::HasQueryText() const { return values.contains(kQueryTextKey); }

Result<std::string> BackendQuery::QueryText() const { return TextMember(values, kQueryTextKey); }

bool BackendQuery::HasQueryPragma() const {
  auto it = values.find(kPragmaKey);
  if (it == values.end()) return false;
  const std::string* text = it->second.AsString();
  // A value that is not text counts as present so that getQueryPragma goes on to QueryPragma and
  // gets its error; false would hide the mistake behind the default.
  return text == nullptr || !text->empty();
}

Result<std::string> BackendQuery::QueryPragma() const { return TextMember(values, kPragmaKey); }

Result<QueryFormat> BackendQuery::Format() const {
  auto it = values.find(kFormatKey);
  if (it == values.end() || it->second.IsNull()) return QueryFormat::kTable;
  const std::string* text = it->second.AsString();
  if (text != nullptr) {
    if (text->empty() || *text == "table") return QueryFormat::kTable;
    if (*text == "logs") return QueryFormat::kLogs;
    if (*text == "time_series") return QueryFormat::kTimeSeries;
  }
  // Text is quoted and other values are described, so the text "2" and the number 2 can be told
  // apart in the message.
  const std::string found = text != nullptr ? GoQuote(*text) : DescribeJsonFound(it->second);
  return Error::New(
      StrCat("unsupported format ", found, ": the accepted formats are \"table\", \"logs\" and \"time_series\""));
}

Result<BackendQuery> NewTypedQuery(const HostQuery& query) {
  Result<JsonValue> doc = ParseJson(query.json);
  if (!doc.ok()) return doc.error();
  BackendQuery typed;
  // The document null gives the same empty map as {}, so its accessors report missing keys.
  if (doc->IsNull()) return typed;
  JsonObject* values = doc->AsObject();
  if (values == nullptr) return JsonTypeError("", "an object", DescribeJsonFound(*doc));
  typed.values = std::move(*values);
  return typed;
}

}  // namespace quarnix
