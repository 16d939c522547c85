/*
 * Builds and reuses the header chain that libcurl reads for each request. For compares the request
 * with what the last Build stored: if the shape is the same, it rewrites the Content-Length and
 * trace lines in place, otherwise Build makes the whole list again. The text lives in lines_, and
 * nodes_ holds one linked node per line pointing into it, so a changed line needs its node's
 * pointer set again.
 */
#include "pkg/plugin/client/request_headers.h"

#include "base/strings.h"

namespace quarnix::http_internal {

namespace {

// Headers that only go to the endpoint's own host (and its subdomains).
bool IsCredentialHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "WWW-Authenticate") ||
         EqualsIgnoreCase(name, "Cookie") || EqualsIgnoreCase(name, "Cookie2");
}

std::string ContentLengthLine(size_t length) { return StrCat("Content-Length: ", length); }

}  // namespace

const std::string& UserAgent() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const std::string* ua = new std::string(StrCat("libcurl/", curl_version_info(CURLVERSION_NOW)->version));
  return *ua;
}

// Rejecting CR and LF keeps a value from starting a header line of its own. The unsigned char
// makes bytes from 0x80 up compare as large numbers, so they pass.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Order counts too: the same names in another order give false and lead to a rebuild.
bool RequestHeaders::SameTraceNames(std::span<const HttpHeader> trace) const {
  if (trace.size() != trace_names_.size()) return false;
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].name != trace_names_[i]) return false;
  }
  return true;
}

curl_slist* RequestHeaders::For(const Url& url, std::optional<size_t> content_length, std::string_view content_type,
                                std::string_view referer, bool credentials, const std::vector<HttpHeader>& fixed,
                                std::span<const HttpHeader> trace) {
  if (lines_.empty() || url.authority != authority_ || content_length.has_value() != with_body_ ||
      content_type != content_type_ || referer != referer_ || credentials != credentials_ || !SameTraceNames(trace)) {
    Build(url, content_length, content_type, referer, credentials, fixed, trace);
    return nodes_.data();
  }
  if (content_length && *content_length != content_length_) {
    content_length_ = *content_length;
    lines_[kContentLengthLine] = ContentLengthLine(content_length_);
    nodes_[kContentLengthLine].data = lines_[kContentLengthLine].data();
  }
  for (size_t i = 0; i < trace.size(); ++i) {
    std::string& line = lines_[trace_begin_ + i];
    // Growing the string may move its buffer, hence the new node pointer below. For a name of 11
    // characters the line is cut to 13, then the new value is appended.
    line.resize(trace[i].name.size() + 2);  // keeps "Name: "
    line += trace[i].value;
    nodes_[trace_begin_ + i].data = line.data();
  }
  return nodes_.data();
}

void RequestHeaders::Build(const Url& url, std::optional<size_t> content_length, std::string_view content_type,
                           std::string_view referer, bool credentials, const std::vector<HttpHeader>& fixed,
                           std::span<const HttpHeader> trace) {
  authority_ = url.authority;
  with_body_ = content_length.has_value();
  content_length_ = content_length.value_or(0);
  content_type_ = std::string(content_type);
  referer_ = std::string(referer);
  credentials_ = credentials;

  // The empty ones ("Accept:") remove what libcurl would add by itself.
  lines_.clear();
  lines_.push_back(StrCat("Host: ", url.authority));
  lines_.push_back(StrCat("User-Agent: ", UserAgent()));
  if (with_body_) lines_.push_back(ContentLengthLine(content_length_));
  for (const HttpHeader& header : fixed) {
    if (IsCredentialHeader(header.name) && !credentials) continue;
    lines_.push_back(StrCat(header.name, ": ", header.value));
  }
  lines_.push_back(StrCat("Content-Type: ", content_type));
  if (!referer.empty()) lines_.push_back(StrCat("Referer: ", referer));
  // With a body, one fixed header sent and no referer, the trace lines start at index 5.
  trace_begin_ = lines_.size();
  trace_names_.clear();
  for (const HttpHeader& header : trace) {
    trace_names_.push_back(header.name);
    lines_.push_back(StrCat(header.name, ": ", header.value));
  }
  lines_.push_back("Accept-Encoding: gzip");
  lines_.push_back("Accept:");
  lines_.push_back("Expect:");

  // Nodes are linked only once lines_ is complete, since growing either vector could move what the
  // pointers refer to.
  nodes_.assign(lines_.size(), curl_slist{});
  for (size_t i = 0; i < lines_.size(); ++i) {
    nodes_[i].data = lines_[i].data();
    nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
  }
}

}  // namespace quarnix::http_internal
