// QuarnClient is all of the plugin that talks to the Quarn search service:
// it builds the JSON body of a search and POSTs it to the service's query
// endpoint with the data source's bearer token. Search hands a 200 answer's
// body over as it came (a SearchAnswer, for the direct reader to read, or
// to be decoded); SearchRequest decodes it into a QueryResponse.
//
// One client belongs to one data-source instance and serves all of its
// searches, the health check's included; it owns the instance's connection
// pool (http_transport.h describes the exchange on the wire).
//
// Errors of Search and SearchRequest:
//   - transport failures (no connection, TLS, timeout, redirects):
//       Post "<endpoint>": <cause>
//   - an answer other than 200 (201 and 204 included):
//       request error: <the answer's body>
//     and one error log record "request error" with "statusCode" and "error";
//   - a 200 answer whose body cannot be read to its end: the reader's
//     message; and for SearchRequest (or SearchAnswer::Decode), one that
//     cannot be decoded: the decoder's message.
//
// Thread-safety: a QuarnClient is immutable after NewQuarnClient; any number
// of threads may search through it concurrently.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_QUARN_CLIENT_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_QUARN_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/plugin/client/http_transport.h"
#include "pkg/plugin/client/query_response.h"

namespace quarnix {

struct SearchMode {
  std::string Type = "json/compact";  // "type"
};

// The JSON body of one search.
struct SearchRequest {
  int64_t From = 0;                       // "from": window start, epoch milliseconds
  int64_t To = 0;                         // "to": window end, epoch milliseconds
  std::string TimeUnit = "MILLISECONDS";  // "timeUnit"
  std::string Query;                      // "query": query text, one blank, pragma text
  SearchMode Mode;                        // "mode"
};

// A search for the window [from, to] with `queryText` + " " + `pragmaText`
// (the blank is there also when the pragma text is empty).
SearchRequest NewSearchRequest(int64_t from, int64_t to, std::string_view query_text, std::string_view pragma_text);

// The body of `request`: compact JSON, members in declaration order, e.g.
// {"from":1,"to":2,"timeUnit":"MILLISECONDS","query":"q ","mode":{"type":"json/compact"}}
// Texts are escaped as base/json_writer.h describes.
void EncodeSearchRequest(const SearchRequest& request, std::string& out);
std::string EncodeSearchRequest(const SearchRequest& request);

// The query endpoint under `baseUrl`: a "/" is added when the base does not
// end with one, then "query". No other normalisation ("" gives "/query").
std::string searchEndpoint(std::string_view baseUrl);

// Reads an answer's body: the bytes, or the error that cut the body short.
// With a `target`, the body is also decoded into it as a QueryResponse, and
// a decoding error is returned instead of the bytes.
Result<std::string_view> readBody(HttpResponse& body, QueryResponse* target);

// The error for an answer whose status is not 200: "request error: " + the
// body (whatever arrived; a read error is ignored). Logs "request error"
// with "statusCode" and "error" at error level through the default logger.
Error requestError(HttpResponse& body, int status_code);

// The body of a 200 answer read to its end, not yet decoded, with at least
// kJsonPadding bytes of spare capacity after it (so that it can be parsed in
// place). Move-only.
struct SearchAnswer {
  PageVector<char> body;

  // The body decoded, as SearchRequest decodes it.
  Result<QueryResponse> Decode() const;
};

class QuarnClient {
 public:
  // One search: encode, log "sending query" (debug) with the body, POST,
  // and decode a 200 answer.
  Result<QueryResponse> SearchRequest(const ::quarnix::SearchRequest& request) const;

  // The same search, failing the same way, with the answer's body handed
  // over instead of decoded (for readers that take it apart themselves);
  // SearchRequest is Search and then SearchAnswer::Decode.
  Result<SearchAnswer> Search(const ::quarnix::SearchRequest& request) const;

  // Closes the idle keep-alive connections; searches in flight keep theirs.
  void CloseIdleConnections() const;

  // For the client of an instance that is being disposed: closes the idle
  // connections now and every other one when its search ends, so that a
  // retired instance holds no connection once its last search is done.
  // Searches still work afterwards, each on a connection of its own.
  void Retire() const;

  // The data source's default component pragma.
  const std::string& dsQueryPragma() const { return ds_query_pragma_; }
  const std::string& baseUrl() const { return base_url_; }
  const std::string& searchEndpoint() const { return search_endpoint_; }

  // The connection pool (for tests).
  const HttpTransport& transport() const { return *client_; }

 private:
  friend Result<std::unique_ptr<QuarnClient>> NewQuarnClient(std::string_view, std::string_view, std::string_view,
                                                             int64_t);
  QuarnClient() = default;

  std::unique_ptr<HttpTransport> client_;
  std::string ds_query_pragma_;
  std::string base_url_;
  std::string search_endpoint_;
};

// A client for the service at `baseUrl` that sends "Authorization: Bearer
// <token>" (an empty token gives "Bearer " and nothing more) and limits each
// exchange to `timeoutSeconds` seconds; 0 or less means no limit, and so does
// a limit beyond what a 64-bit count of nanoseconds holds.
Result<std::unique_ptr<QuarnClient>> NewQuarnClient(std::string_view baseUrl, std::string_view token,
                                                    std::string_view ds_pragma, int64_t timeoutSeconds);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_QUARN_CLIENT_H_
