/*
 * Decides whether a request goes through a proxy or directly. The environment is read once into a
 * ProxyEnvironment, from which the ProxySelector constructor builds address rules and domain
 * rules. ProxyFor then picks the proxy by scheme and lets the bypass rules overrule it. One
 * selector is shared by the whole process behind a mutex and handed out as a pointer to const, so
 * lookups take no lock.
 */
#include "pkg/plugin/client/proxy_config.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/mutex.h"
#include "base/strings.h"

namespace quarnix {

namespace {

// An address as 16 bytes; IPv4 addresses in their IPv4-mapped IPv6 form, so
// that 127.0.0.1 and ::ffff:127.0.0.1 compare equal.
using Ip = std::array<uint8_t, 16>;

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  Ip ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(&ip[12], &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsV4(const Ip& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const Ip& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr Ip kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoopback6;
}

// Splits "host:port" or "[host]:port"; false when there is no port or the
// text is not of that shape (then the whole entry is a host).
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  // For "[::1]:8080" the bracket closes at index 4, giving host "::1" and port "8080". The outputs
  // are views into the given text and stay untouched when the result is false.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;  // no port, or an unbracketed IPv6 address
  }
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// An empty upper-case variable counts as unset, so the lower-case one is then used.
std::string GetEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

std::string NormalizeProxy(std::string_view value) {
  if (value.empty()) return "";
  if (value.find("://") != std::string_view::npos) return std::string(value);
  return StrCat("http://", value);
}

}  // namespace

struct ProxySelector::IpMatch {
  Ip ip{};
  int prefix_bits = -1;  // -1: the exact address
  std::string port;      // empty: any port

  bool Match(const Ip& candidate, std::string_view candidate_port) const {
    if (prefix_bits < 0) {
      return candidate == ip && (port.empty() || port == candidate_port);
    }
    // A CIDR prefix of an IPv4 network counts bits of the IPv4 part only.
    const int bits = IsV4(ip) ? prefix_bits + 96 : prefix_bits;
    // Without this test a short IPv6 prefix such as ::/0 would also match every IPv4 address in
    // its mapped form.
    if (IsV4(ip) != IsV4(candidate)) return false;
    for (int i = 0; i < bits; ++i) {
      const int byte = i / 8;
      const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
      if ((candidate[byte] & mask) != (ip[byte] & mask)) return false;
    }
    return true;
  }
};

struct ProxySelector::DomainMatch {
  std::string suffix;       // always starts with "."
  bool match_host = false;  // the bare domain itself matches too
  std::string port;

  // Expects a lower-cased host. The leading dot of the suffix keeps a rule for "a.com" from
  // matching "xa.com".
  bool Match(std::string_view host, std::string_view candidate_port) const {
    const bool suffix_match = host.size() >= suffix.size() && host.substr(host.size() - suffix.size()) == suffix;
    if (suffix_match || (match_host && host == std::string_view(suffix).substr(1))) {
      return port.empty() || port == candidate_port;
    }
    return false;
  }
};

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment env;
  env.http_proxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  env.https_proxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  env.no_proxy = GetEnvAny("NO_PROXY", "no_proxy");
  // CGI servers pass request headers on as HTTP_* variables, so there HTTP_PROXY may hold a
  // client's Proxy header; ProxyFor acts on this flag.
  const char* method = std::getenv("REQUEST_METHOD");
  env.cgi = method != nullptr && *method != '\0';
  return env;
}

ProxySelector::ProxySelector(const ProxyEnvironment& env)
    : http_proxy_(NormalizeProxy(env.http_proxy)), https_proxy_(NormalizeProxy(env.https_proxy)), cgi_(env.cgi) {
  std::string_view rest = env.no_proxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string entry = AsciiLower(TrimSpace(rest.substr(0, comma)));
    // Advances before any of the continue statements below, so a skipped entry cannot stall the
    // loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    // Entries after the star are not read, since bypass() then answers true whatever the other
    // rules say.
    if (entry == "*") {
      bypass_all_ = true;
      return;
    }
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      long long bits = 0;
      std::optional<Ip> ip = ParseIp(std::string_view(entry).substr(0, slash));
      if (ip && ParseInt64(std::string_view(entry).substr(slash + 1), bits) && bits >= 0 &&
          bits <= (IsV4(*ip) ? 32 : 128)) {
        auto m = std::make_shared<IpMatch>();
        m->ip = *ip;
        m->prefix_bits = static_cast<int>(bits);
        ip_matches_.push_back(std::move(m));
        continue;
      }
    }
    std::string_view host = entry;
    std::string_view port;
    // Both views point into entry, which lives for one round of the loop, so the rules store
    // copies.
    if (std::string_view h, p; SplitHostPort(entry, h, p)) {
      if (h.empty()) continue;  // ":80" names no host
      host = h;
      port = p;
    }
    if (std::optional<Ip> ip = ParseIp(host)) {
      auto m = std::make_shared<IpMatch>();
      m->ip = *ip;
      m->port = std::string(port);
      ip_matches_.push_back(std::move(m));
      continue;
    }
    if (host.empty()) continue;
    auto m = std::make_shared<DomainMatch>();
    // "a.com" covers the domain and its subdomains, whereas ".a.com" and "*.a.com" cover
    // subdomains only. Removing just the star leaves the dot, so host[0] exists.
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host[0] != '.') {
      m->match_host = true;
      m->suffix = StrCat(".", host);
    } else {
      m->suffix = std::string(host);
    }
    m->port = std::string(port);
    domain_matches_.push_back(std::move(m));
  }
}

// Localhost and loopback addresses go direct whatever the no-proxy list holds. IPv6 hosts must
// come without brackets, or they are not recognised as addresses.
bool ProxySelector::bypass(std::string_view raw_host, int port) const {
  const std::string host = AsciiLower(TrimSpace(raw_host));
  if (host == "localhost") return true;
  const std::optional<Ip> ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return true;
  if (bypass_all_) return true;
  // Rule ports are kept as text, so the comparison is textual: a rule for port "080" does not
  // match 80.
  const std::string port_text = StrCat(port);
  if (ip) {
    for (const auto& m : ip_matches_) {
      if (m->Match(*ip, port_text)) return true;
    }
  }
  for (const auto& m : domain_matches_) {
    if (m->Match(host, port_text)) return true;
  }
  return false;
}

// An empty result means a direct connection. The scheme must be lower case, and one other than
// http or https gets no proxy.
Result<std::string> ProxySelector::ProxyFor(std::string_view scheme, std::string_view host, int port) const {
  const std::string* proxy = nullptr;
  if (scheme == "https") {
    proxy = &https_proxy_;
  } else if (scheme == "http") {
    proxy = &http_proxy_;
    // Tested before the bypass rules, so even a request to localhost fails here, and also when the
    // value came from http_proxy.
    if (!proxy->empty() && cgi_) {
      return Error::New("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (proxy == nullptr || proxy->empty() || bypass(host, port)) return std::string();
  return *proxy;
}

namespace {

// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit.
Mutex& ProcessSelectorMutex() {
  static Mutex* mu = new Mutex();
  return *mu;
}

// Callers must hold ProcessSelectorMutex() for as long as they use the reference.
std::shared_ptr<const ProxySelector>& ProcessSelectorSlot() {
  static auto* slot = new std::shared_ptr<const ProxySelector>();
  return *slot;
}

}  // namespace

// The environment is read on the first call only; later changes go unseen until a reload. The
// pointer is copied under the lock and keeps its selector alive even if a reload replaces it.
std::shared_ptr<const ProxySelector> ProxySelector::Process() {
  MutexLock lock(ProcessSelectorMutex());
  auto& slot = ProcessSelectorSlot();
  if (slot == nullptr) slot = std::make_shared<const ProxySelector>(ProxyEnvironment::FromProcess());
  return slot;
}

void ProxySelector::ReloadProcessForTesting() {
  // Built before locking, so that the mutex is held only for the swap.
  auto fresh = std::make_shared<const ProxySelector>(ProxyEnvironment::FromProcess());
  MutexLock lock(ProcessSelectorMutex());
  ProcessSelectorSlot() = std::move(fresh);
}

}  // namespace quarnix
