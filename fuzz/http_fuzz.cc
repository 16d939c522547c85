// Fuzz target: what the search client reads of a response's headers, and
// where a redirect takes it. The input's first line is the URL that
// answered; the other lines are response header lines as libcurl hands
// them to the connection's header callback. A Location found there is
// followed as the transport does: resolved against the URL that answered,
// parsed as the next request's target, and judged for credentials.
//
// Every run checks that a parsed target is an http or https URL with a host
// and a port, that credentials always go where they came from, and that the
// Referer form of a URL keeps no user information.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/plugin/client/connection_pool.h"
#include "pkg/plugin/client/http_url.h"

namespace quarnix {
namespace {

using http_internal::Url;

constexpr char kTarget[] = "http_fuzz";

void CheckUrl(const Result<Url>& url) {
  if (!url.ok()) return;
  if (url->scheme != "http" && url->scheme != "https") fuzz::Fail(kTarget, "scheme " + url->scheme);
  if (url->host.empty()) fuzz::Fail(kTarget, "no host in " + url->text);
  if (url->port < 0 || url->port > 65535) fuzz::Fail(kTarget, "port out of range in " + url->text);
  if (!http_internal::SendsCredentials(*url, *url)) fuzz::Fail(kTarget, "no credentials to itself: " + url->text);
  // The Referer form has no user information left to remove. (It is
  // libcurl's writing of the URL, which may spell an unusual host otherwise:
  // one with '%' or bytes beyond ASCII, which no name lookup resolves.)
  const Result<Url> referer = http_internal::ParseUrl(url->for_referer);
  if (referer.ok() && referer->for_referer != url->for_referer) {
    fuzz::Fail(kTarget, "the Referer form of " + url->text + " is " + url->for_referer);
  }
}

void Run(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string base(input.substr(0, eol));
  input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  http_internal::Handle handle;
  handle.StartRequest();
  while (!input.empty()) {
    const size_t end = input.find('\n');
    const size_t len = end == std::string_view::npos ? input.size() : end + 1;
    std::string line(input.substr(0, len));
    input.remove_prefix(len);
    if (http_internal::Handle::OnHeader(line.data(), 1, line.size(), &handle) != line.size()) break;
  }
  if (handle.header_bytes > kMaxResponseHeaderBytes && !handle.header_limit_exceeded) {
    fuzz::Fail(kTarget, "the header limit was passed unnoticed");
  }

  const Result<Url> endpoint = http_internal::ParseUrl(base);
  CheckUrl(endpoint);
  if (!endpoint.ok() || handle.location.empty()) return;
  Result<std::string> resolved = http_internal::ResolveLocation(endpoint->text, handle.location);
  if (!resolved.ok()) return;
  const Result<Url> next = http_internal::ParseUrl(*resolved);
  CheckUrl(next);
  if (next.ok()) (void)http_internal::SendsCredentials(*endpoint, *next);
}

}  // namespace
}  // namespace quarnix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnix::Run(data, size);
  return 0;
}
