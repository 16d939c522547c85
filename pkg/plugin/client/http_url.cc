/*
 * Turns URL text into the fields an exchange needs and decides where a redirect leads and whether
 * credentials may follow it. ParseUrl checks the scheme itself, then has libcurl split the rest,
 * and edits that same libcurl handle to derive the texts for messages and for Referer.
 * SendsCredentials compares two such results and relies on their lower-cased hosts and effective
 * ports.
 */
#include "pkg/plugin/client/http_url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string_view>

#include "base/strings.h"

namespace quarnix::http_internal {

namespace {

// The scheme of a URL: letters, digits, '+', '-', '.' up to the first ':',
// starting with a letter; empty when there is none.
std::string SchemeOf(std::string_view url) {
  // The host of "example.com:8080/x" passes as a scheme here, so ParseUrl rejects such text as
  // scheme "example.com".
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':' && i > 0) return AsciiLower(url.substr(0, i));
    return "";
  }
  return "";
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Copies the part so that libcurl's allocation can be freed here; nullopt stands for an absent
// part and for a failed read alike.
std::optional<std::string> GetPart(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Result<Url> ParseUrl(const std::string& text) {
  Url url;
  url.text = text;
  url.for_messages = text;
  url.scheme = SchemeOf(text);
  if (url.scheme != "http" && url.scheme != "https") {
    return Error::New(StrCat("unsupported protocol scheme ", GoQuote(url.scheme)));
  }
  CurlUrl u(curl_url());
  if (u == nullptr) return Error::New("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error::New(StrCat("invalid URL: ", curl_url_strerror(rc)));
  }
  std::optional<std::string> host = GetPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Error::New("no host in request URL");
  url.authority = *host;
  std::optional<std::string> port = GetPart(u.get(), CURLUPART_PORT);
  if (port) url.authority += StrCat(":", *port);
  std::string bare = *host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  url.host = AsciiLower(bare);
  long long p = 0;
  url.port = port && ParseInt64(*port, p) ? static_cast<int>(p) : (url.scheme == "https" ? 443 : 80);

  url.for_referer = text;
  const bool has_user = GetPart(u.get(), CURLUPART_USER).has_value();
  const bool has_password = GetPart(u.get(), CURLUPART_PASSWORD).has_value();
  if (has_user || has_password) {
    // The masked URL must be read before the user information is cleared below; it still shows the
    // user name.
    if (has_password) {
      curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0);
      url.for_messages = GetPart(u.get(), CURLUPART_URL).value_or(text);
    }
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    url.for_referer = GetPart(u.get(), CURLUPART_URL).value_or(text);
  }
  return url;
}

Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CurlUrl u(curl_url());
  if (u == nullptr) return Error::New("out of memory");
  curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
      rc != CURLUE_OK) {
    return Error::New(curl_url_strerror(rc));
  }
  std::optional<std::string> resolved = GetPart(u.get(), CURLUPART_URL);
  if (!resolved) return Error::New("cannot build the redirect URL");
  return *resolved;
}

bool SendsCredentials(const Url& endpoint, const Url& target) {
  if (target.port != endpoint.port) return false;
  if (target.host == endpoint.host) return true;
  if (target.host.find_first_of(":%") != std::string::npos) return false;  // an IPv6 literal
  // The dot test keeps whole labels: for endpoint "a.com", "x.a.com" has '.' at index 7-5-1=1 and
  // passes, while "xa.com" has 'x' at index 0 and fails. The size test keeps that index from
  // wrapping.
  return target.host.size() > endpoint.host.size() && target.host.ends_with(endpoint.host) &&
         target.host[target.host.size() - endpoint.host.size() - 1] == '.';
}

}  // namespace quarnix::http_internal
