// Proxy selection for outgoing searches, from the standard environment
// variables:
//   HTTPS_PROXY (else https_proxy)  proxy for https:// targets
//   HTTP_PROXY (else http_proxy)    proxy for http:// targets
//   NO_PROXY (else no_proxy)        targets that bypass the proxy
//   REQUEST_METHOD                  when set (a CGI environment), a configured
//                                   HTTP_PROXY is refused and the request fails
//
// NO_PROXY is a comma-separated list; each entry (trimmed, lower-cased) is
//   "*"                      every target bypasses the proxy;
//   an IP address or CIDR    "10.1.2.3", "10.0.0.0/8", "::1", "[::1]:8080";
//   a domain                 "example.com" matches example.com and every
//                            subdomain, ".example.com" and "*.example.com"
//                            only the subdomains;
// and an entry may end in ":port" to match only that port. Requests to
// "localhost" or to a loopback address never use a proxy.
//
// A proxy value without a scheme ("proxy.local:3128") means http://. The
// process reads the variables once, at its first request
// (ProxySelector::Process()).
//
// Thread-safety: a ProxySelector is immutable; ProxyFor may be called from any
// thread.
#ifndef QUARNIX_PKG_PLUGIN_CLIENT_PROXY_CONFIG_H_
#define QUARNIX_PKG_PLUGIN_CLIENT_PROXY_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarnix {

// The raw values of the variables.
struct ProxyEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // REQUEST_METHOD is set

  static ProxyEnvironment FromProcess();
};

class ProxySelector {
 public:
  explicit ProxySelector(const ProxyEnvironment& env);

  // The proxy URL to use for a request to `scheme`://`host`:`port` ("" for a
  // direct connection), or an error when the environment forbids the
  // request. `host` is the bare host (IPv6 without brackets); `port` the
  // effective port, defaults included.
  Result<std::string> ProxyFor(std::string_view scheme, std::string_view host, int port) const;

  // The selector of this process, built from the environment on first use.
  static std::shared_ptr<const ProxySelector> Process();
  // Rebuilds the process selector from the current environment, so that a
  // test can change the variables after the first request.
  static void ReloadProcessForTesting();

 private:
  struct IpMatch;
  struct DomainMatch;

  bool bypass(std::string_view host, int port) const;

  std::string http_proxy_;
  std::string https_proxy_;
  bool cgi_ = false;
  bool bypass_all_ = false;
  std::vector<std::shared_ptr<const IpMatch>> ip_matches_;
  std::vector<std::shared_ptr<const DomainMatch>> domain_matches_;
};

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_CLIENT_PROXY_CONFIG_H_
