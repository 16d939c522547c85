// StubService answers the stand-in search service's HTTP requests: a POST of
// a JSON search request to a path ending in "/query" (any prefix, such as
// "/api/v1/query"), authorised by "Authorization: Bearer <token>".
//
// A search request is {"from":ms,"to":ms,"timeUnit":"MILLISECONDS",
// "query":"...","mode":{"type":"json/compact"}}. The answer is the compact
// form {"status":0,"object":{"metadata":[{"type","name","index"}...],
// "d":[[cells]...]},"requestId":"..."}: the selected columns of the rows of
// the named table whose time (eventdate, time) lies in [from, to] that
// satisfy the query's conditions, oldest first, at most "limit" rows.
//
// Failures are answered as text bodies, the way the real service does:
// 404 for another path, 405 for another method, 401 for a missing or wrong
// token, 400 for a request or query that cannot be read (unknown table or
// column included).
//
// Thread-safety: Answer is const and may run on any number of threads.
#ifndef QUARNIX_TOOLS_QUARN_STUB_STUB_SERVICE_H_
#define QUARNIX_TOOLS_QUARN_STUB_STUB_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/quarn_stub/sample_data.h"

namespace quarnix::stub {

// The tables the stand-in serves: web-activity events and application logs.
inline constexpr std::string_view kWebActivityTable = "siem.tollmark.web.activity";
inline constexpr std::string_view kAppLogsTable = "siem.tollmark.app.logs";

struct StubRequest {
  std::string_view method;         // "POST", "GET", ...
  std::string_view path;           // without the query string
  std::string_view authorization;  // the Authorization header's value, or empty
  std::string_view body;
};

struct StubReply {
  int status = 200;
  std::string content_type;
  std::string body;
  size_t rows = 0;  // rows in a successful answer, for the request log
};

class StubService {
 public:
  // `token` must not be empty: every request must carry it.
  StubService(std::string token, std::vector<WebEvent> events, std::vector<AppLogEvent> logs = {});

  StubReply Answer(const StubRequest& request) const;

 private:
  StubReply Search(std::string_view body) const;

  const std::string token_;
  const std::vector<WebEvent> events_;   // sorted by eventdate
  const std::vector<AppLogEvent> logs_;  // sorted by time
  mutable std::atomic<uint64_t> requests_{0};
};

}  // namespace quarnix::stub

#endif  // QUARNIX_TOOLS_QUARN_STUB_STUB_SERVICE_H_
