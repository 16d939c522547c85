/*
 * Answers search requests from two in-memory tables. Answer checks path, method and bearer token
 * in that order, and only then hands the body to Search. Search reads the JSON body, parses the
 * query it carries, and writes matching rows as compact JSON directly into the reply's body.
 * Refusals are plain-text replies with a 4xx status, all decided before any JSON is written. The
 * tables are only read, and must be sorted oldest first for the time window to work.
 */
#include "tools/quarn_stub/stub_service.h"

#include <openssl/crypto.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "base/json_parser_pool.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "tools/quarn_stub/stub_query.h"

namespace quarnix::stub {

namespace {

StubReply TextReply(int status, std::string text) {
  StubReply reply;
  reply.status = status;
  reply.content_type = "text/plain; charset=utf-8";
  reply.body = std::move(text);
  return reply;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction would otherwise wrap around for a short s,
  // and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Constant-time comparison, so the answer's timing says nothing about how
// much of a guessed token was right.
bool TokenMatches(std::string_view authorization, const std::string& token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() < kScheme.size() || !EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  std::string_view given = authorization.substr(kScheme.size());
  // The lengths must agree before the comparison, since CRYPTO_memcmp reads token.size() bytes
  // from both sides. The scheme word is matched in any letter case, the token exactly.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// An absent from or to leaves that end of the window open.
struct SearchRequest {
  std::optional<int64_t> from;
  std::optional<int64_t> to;
  std::string query;
};

// Reads a window end: a JSON integer, or a number without a fraction.
bool ReadMillis(simdjson::dom::element value, std::optional<int64_t>& out) {
  int64_t i = 0;
  // Integers are tried first, to keep all 64 bits; a double is exact only up to 2^53.
  if (value.get_int64().get(i) == simdjson::SUCCESS) {
    out = i;
    return true;
  }
  double d = 0;
  if (value.get_double().get(d) == simdjson::SUCCESS && d == static_cast<double>(static_cast<int64_t>(d)) &&
      d > -9.2e18 && d < 9.2e18) {
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

Result<SearchRequest> ReadSearchRequest(std::string_view body) {
  // Must stay held until the function returns: simdjson's elements and string views point into the
  // parser's memory. The query text is therefore copied into the request.
  JsonParserPool::Lease parser = JsonParserPool::Default().Acquire();
  simdjson::dom::element root;
  if (auto error = parser.parser().parse(body.data(), body.size()).get(root); error) {
    return Error::New(StrCat("request body is not JSON: ", simdjson::error_message(error)));
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) {
    return Error::New("request body is not a JSON object");
  }
  SearchRequest request;
  bool have_query = false;
  // Keys may come in any order, and unknown ones are ignored. If from, to or query is repeated,
  // the last one counts.
  for (auto [key, value] : object) {
    if (key == "from" || key == "to") {
      if (!ReadMillis(value, key == "from" ? request.from : request.to)) {
        return Error::New(StrCat("\"", key, "\" must be a whole number of milliseconds"));
      }
    } else if (key == "timeUnit") {
      std::string_view unit;
      if (value.get_string().get(unit) != simdjson::SUCCESS || unit != "MILLISECONDS") {
        return Error::New("\"timeUnit\" must be \"MILLISECONDS\"");
      }
    } else if (key == "mode") {
      std::string_view type;
      // A mode that is not an object, or has no type, turns into an error that passes along the
      // chain, so this one test refuses those cases too.
      if (value["type"].get_string().get(type) != simdjson::SUCCESS || type != "json/compact") {
        return Error::New("unsupported \"mode\": only {\"type\":\"json/compact\"} is served");
      }
    } else if (key == "query") {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS) return Error::New("\"query\" must be a text");
      request.query = text;
      have_query = true;
    }
  }
  // The flag tells a missing query from an empty one, which goes on to the query parser and gets
  // its message.
  if (!have_query) return Error::New("missing \"query\"");
  if (request.from && request.to && *request.from > *request.to) {
    return Error::New("\"from\" lies after \"to\"");
  }
  return request;
}

// The answer's metadata and rows: the selected columns of the rows of
// `rows` (oldest first) within [from, to] that match `query`, at most its
// limit.
template <typename Row>
void WriteAnswer(const StubQuery& query, const std::vector<Column>& columns, const std::vector<Row>& rows, int64_t from,
                 int64_t to, JsonWriter& out, size_t& written) {
  out.Key("metadata").BeginArray();
  for (size_t i = 0; i < query.columns.size(); ++i) {
    const Column& column = columns[query.columns[i]];
    out.BeginObject().Key("type").String(column.type).Key("name").String(column.name);
    // The index is the column's place in each answer row, not in the table: for "select status,
    // host" status gets 0.
    out.Key("index").Int(static_cast<int64_t>(i)).EndObject();
  }
  out.EndArray().Key("d").BeginArray();
  // Binary search for the first row not older than from. It relies on the rows being sorted by
  // time, as does the loop below, which stops at the first row later than to.
  auto first =
      std::lower_bound(rows.begin(), rows.end(), from, [](const Row& row, int64_t t) { return TimeOf(row) < t; });
  const int64_t limit = query.limit.value_or(std::numeric_limits<int64_t>::max());
  for (auto it = first; it != rows.end() && TimeOf(*it) <= to; ++it) {
    // The limit counts rows written, not rows looked at, so written must come in as zero. With
    // rows at 10, 20, 30 and 40, from = 20 and limit 2, the answer holds 20 and 30, the oldest in
    // the window.
    if (static_cast<int64_t>(written) >= limit) break;
    if (!Matches(query, *it)) continue;
    out.BeginArray();
    for (size_t column : query.columns) WriteCell(out, *it, column);
    out.EndArray();
    ++written;
  }
  out.EndArray();
}

}  // namespace

StubService::StubService(std::string token, std::vector<WebEvent> events, std::vector<AppLogEvent> logs)
    : token_(std::move(token)), events_(std::move(events)), logs_(std::move(logs)) {}

StubReply StubService::Answer(const StubRequest& request) const {
  if (request.path != "/query" && !EndsWith(request.path, "/query")) {
    return TextReply(404, "not found");
  }
  if (request.method != "POST") {
    return TextReply(405, "method not allowed: use POST");
  }
  if (!TokenMatches(request.authorization, token_)) {
    return TextReply(401, "unauthorized: missing or invalid bearer token");
  }
  return Search(request.body);
}

StubReply StubService::Search(std::string_view body) const {
  Result<SearchRequest> request = ReadSearchRequest(body);
  if (!request.ok()) return TextReply(400, StrCat("bad request: ", request.error().message()));
  // The order here gives table_index its meaning: 0 is web activity, and the branch below treats
  // every other index as the logs. A further table needs its own branch there.
  const TableSchema tables[] = {{kWebActivityTable, &WebActivityColumns()}, {kAppLogsTable, &AppLogColumns()}};
  Result<StubQuery> query = ParseStubQuery(request->query, tables);
  if (!query.ok()) return TextReply(400, StrCat("query error: ", query.error().message()));

  // Missing ends become the extreme values, so WriteAnswer needs no special case for an open
  // window.
  const int64_t from = request->from.value_or(std::numeric_limits<int64_t>::min());
  const int64_t to = request->to.value_or(std::numeric_limits<int64_t>::max());
  StubReply reply;
  reply.content_type = "application/json";
  JsonWriter out(reply.body);
  out.BeginObject().Key("status").Int(0).Key("object").BeginObject();
  if (query->table_index == 0) {
    WriteAnswer(*query, WebActivityColumns(), events_, from, to, out, reply.rows);
  } else {
    WriteAnswer(*query, AppLogColumns(), logs_, from, to, out, reply.rows);
  }
  out.EndObject();
  // Refused requests return before this point, so the number counts only queries that were
  // answered.
  out.Key("requestId").String(StrCat("stub-", static_cast<long long>(++requests_)));
  out.EndObject();
  return reply;
}

}  // namespace quarnix::stub
