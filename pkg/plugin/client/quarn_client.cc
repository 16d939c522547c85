/*
 * Turns a search into a JSON POST and its answer into raw bytes or a decoded response.
 * NewQuarnClient fixes the token header, the time limit and the endpoint once; after that Search
 * encodes, posts, checks the status, checks that the body was read to its end and takes over its
 * buffer. SearchRequest only adds the decoding. The spare bytes behind the body matter along the
 * whole path, because the decoder works in place and is told whether they are there.
 */
#include "pkg/plugin/client/quarn_client.h"

#include <chrono>
#include <limits>
#include <utility>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/trace_events.h"
#include "diagnostics/log.h"

namespace quarnix {

SearchRequest NewSearchRequest(int64_t from, int64_t to, std::string_view query_text, std::string_view pragma_text) {
  SearchRequest request;
  request.From = from;
  request.To = to;
  request.Query = StrCat(query_text, " ", pragma_text);
  return request;
}

void EncodeSearchRequest(const SearchRequest& request, std::string& out) {
  // Room for the members around the texts, and for the query text as its
  // escaping asks for it, so that the body is not regrown on its way to its
  // size.
  constexpr size_t kFixedBytes = 96;
  // Counted from the present size because the text is appended: whatever the caller already has in
  // `out` stays in front.
  out.reserve(out.size() + kFixedBytes + request.TimeUnit.size() + JsonStringRoom(request.Query.size()) +
              request.Mode.Type.size());
  // The keys are fixed and need no escaping, so they are written as they
  // stand, between the values.
  using namespace std::string_view_literals;
  out += R"({"from":)"sv;
  AppendJsonInt(out, request.From);
  out += R"(,"to":)"sv;
  AppendJsonInt(out, request.To);
  out += R"(,"timeUnit":)"sv;
  AppendJsonString(out, request.TimeUnit);
  out += R"(,"query":)"sv;
  AppendJsonString(out, request.Query);
  out += R"(,"mode":{"type":)"sv;
  AppendJsonString(out, request.Mode.Type);
  out += "}}"sv;
}

std::string EncodeSearchRequest(const SearchRequest& request) {
  std::string out;
  EncodeSearchRequest(request, out);
  return out;
}

std::string searchEndpoint(std::string_view baseUrl) {
  std::string url(baseUrl);
  if (!url.ends_with('/')) url.push_back('/');
  url += "query";
  return url;
}

namespace {

Result<QueryResponse> DecodeBody(const PageVector<char>& buffer) {
  // Measured, not assumed: a size of 100 in a capacity of 120 leaves 20 spare bytes, and `padded`
  // is true only if kJsonPadding is no more than that.
  const bool padded = buffer.capacity() - buffer.size() >= kJsonPadding;
  return DecodeQueryResponseInPlace(std::string_view(buffer.data(), buffer.size()), padded, JsonParserPool::Default());
}

}  // namespace

// The read error is looked at before the decoding, so a body cut short is reported as such and not
// as malformed JSON. The returned view points into the response's own buffer and must not be used
// once that buffer is swapped away or destroyed.
Result<std::string_view> readBody(HttpResponse& body, QueryResponse* target) {
  if (!body.BodyError().ok()) return body.BodyError();
  const PageVector<char>& buffer = body.BodyBuffer();
  if (target != nullptr) {
    Result<QueryResponse> decoded = DecodeBody(buffer);
    if (!decoded.ok()) return decoded.error();
    *target = std::move(*decoded);
  }
  return std::string_view(buffer.data(), buffer.size());
}

Result<QueryResponse> SearchAnswer::Decode() const { return DecodeBody(body); }

Error requestError(HttpResponse& body, int status_code) {
  const std::string_view text = body.body();
  DefaultLogger().Error("request error", {"statusCode", status_code, "error", text});
  return Error::New(StrCat("request error: ", text));
}

// Inside the class the plain name SearchRequest means this method, so the parameter type has to be
// written with its namespace.
Result<QueryResponse> QuarnClient::SearchRequest(const ::quarnix::SearchRequest& request) const {
  Result<SearchAnswer> answer = Search(request);
  if (!answer.ok()) return answer.error();
  return answer->Decode();
}

Result<SearchAnswer> QuarnClient::Search(const ::quarnix::SearchRequest& request) const {
  TraceScope trace("search");
  const std::string body = EncodeSearchRequest(request);
  DefaultLogger().Debug("sending query", {"query", body});
  Result<HttpResponse> response = client_->Post(search_endpoint_, "application/json", body);
  if (!response.ok()) return response.error();
  if (response->StatusCode() != 200) return requestError(*response, response->StatusCode());
  // Called for its error alone: the null target skips decoding, and the view is dropped before the
  // swap below takes the buffer.
  if (Result<std::string_view> read = readBody(*response, nullptr); !read.ok()) return read.error();
  SearchAnswer answer;
  // Moves the storage without copying the bytes; the response is left with the empty vector and is
  // not read again.
  answer.body.swap(response->BodyBuffer());
  if (answer.body.capacity() - answer.body.size() < kJsonPadding)
    answer.body.reserve(answer.body.size() + kJsonPadding);
  return answer;
}

void QuarnClient::CloseIdleConnections() const { client_->CloseIdleConnections(); }

void QuarnClient::Retire() const { client_->Retire(); }

Result<std::unique_ptr<QuarnClient>> NewQuarnClient(std::string_view baseUrl, std::string_view token,
                                                    std::string_view ds_pragma, int64_t timeoutSeconds) {
  HttpTransportOptions options;
  options.headers.push_back({"Authorization", StrCat("Bearer ", token)});
  // Whole seconds that fit into 64-bit nanoseconds: 9223372036854775807 / 1000000000 = 9223372036.
  // That value is still accepted; 9223372037 leaves the timeout option untouched, as 0 and
  // negative values do.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (timeoutSeconds > 0 && timeoutSeconds <= kMaxSeconds) {
    options.timeout = std::chrono::seconds(timeoutSeconds);
  }
  // The same amount that Search and DecodeBody test for.
  options.body_padding = kJsonPadding;
  Result<std::unique_ptr<HttpTransport>> transport = HttpTransport::New(std::move(options));
  if (!transport.ok()) return transport.error();

  // Plain `new` because the constructor is private: this function is a friend, std::make_unique is
  // not.
  std::unique_ptr<QuarnClient> client(new QuarnClient());
  client->client_ = std::move(*transport);
  client->ds_query_pragma_ = std::string(ds_pragma);
  client->base_url_ = std::string(baseUrl);
  client->search_endpoint_ = ::quarnix::searchEndpoint(baseUrl);
  // Has to follow the two assignments it uses, the transport and the endpoint. An endpoint that
  // cannot be requested, such as "/query" from an empty base, does not stop the client from being
  // built; the search reports it.
  client->client_->PrepareEndpoint(client->search_endpoint_);
  return client;
}

}  // namespace quarnix
