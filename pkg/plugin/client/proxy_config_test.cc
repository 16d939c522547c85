/*
 * Checks how a proxy is chosen for a target. The first test runs a table of environments through
 * freshly built selectors and compares the URL, the empty string or the error that ProxyFor gives;
 * its environments are built in memory, so the variables of the process play no part. The second
 * test sets real variables and checks only which of two spellings FromProcess reads, then clears
 * what it set.
 */
#include "pkg/plugin/client/proxy_config.h"

#include "gtest/gtest.h"

namespace quarnix {
namespace {

// One pointer, `want`, carries three outcomes, so it has to be tested for nullptr before it is
// used as a string.
struct ProxyCase {
  const char* name;
  ProxyEnvironment env;
  const char* scheme;
  const char* host;
  int port;
  const char* want;  // the proxy, "" for direct, nullptr for an error
};

// The first three parameters are all strings, so swapping two of them still compiles; http comes
// before https.
ProxyEnvironment Env(std::string http, std::string https, std::string no = "", bool cgi = false) {
  ProxyEnvironment env;
  env.http_proxy = std::move(http);
  env.https_proxy = std::move(https);
  env.no_proxy = std::move(no);
  env.cgi = cgi;
  return env;
}

TEST(ProxySelectorTest, ChoosesByTargetSchemeHostAndPort) {
  // Two different hosts, so that a row shows which variable was used and not merely that some
  // proxy was.
  const std::string hp = "http://hp:3128";
  const std::string sp = "http://sp:3128";
  const ProxyCase cases[] = {
      {"nothing set", Env("", ""), "https", "svc.example", 443, ""},
      {"https target", Env(hp, sp), "https", "svc.example", 443, "http://sp:3128"},
      {"http target", Env(hp, sp), "http", "svc.example", 80, "http://hp:3128"},
      {"https target without HTTPS_PROXY", Env(hp, ""), "https", "svc.example", 443, ""},
      {"scheme-less value means http", Env("", "proxy.local:8080"), "https", "svc.example", 443,
       "http://proxy.local:8080"},
      {"socks value kept", Env("", "socks5://s:1080"), "https", "svc.example", 443, "socks5://s:1080"},
      {"localhost never proxied", Env(hp, sp), "https", "localhost", 443, ""},
      {"localhost in capitals", Env(hp, sp), "https", "LOCALHOST", 443, ""},
      {"loopback v4 never proxied", Env(hp, sp), "http", "127.0.0.1", 80, ""},
      {"loopback range never proxied", Env(hp, sp), "http", "127.9.8.7", 80, ""},
      {"loopback v6 never proxied", Env(hp, sp), "http", "::1", 80, ""},
      {"mapped loopback never proxied", Env(hp, sp), "http", "::ffff:127.0.0.1", 80, ""},
      {"star bypasses all", Env(hp, sp, "*"), "https", "svc.example", 443, ""},
      {"domain matches itself", Env(hp, sp, "svc.example"), "https", "svc.example", 443, ""},
      {"domain matches subdomain", Env(hp, sp, "example"), "https", "svc.example", 443, ""},
      {"domain needs a dot boundary", Env(hp, sp, "vc.example"), "https", "svc.example", 443, "http://sp:3128"},
      {"leading dot: subdomains only", Env(hp, sp, ".svc.example"), "https", "svc.example", 443, "http://sp:3128"},
      {"leading dot matches subdomain", Env(hp, sp, ".example"), "https", "a.example", 443, ""},
      {"star dot: subdomains only", Env(hp, sp, "*.example"), "https", "example", 443, "http://sp:3128"},
      {"entries trimmed and lower-cased", Env(hp, sp, " other ,  SVC.Example "), "https", "svc.example", 443, ""},
      {"domain with matching port", Env(hp, sp, "svc.example:8443"), "https", "svc.example", 8443, ""},
      {"domain with other port", Env(hp, sp, "svc.example:8443"), "https", "svc.example", 443, "http://sp:3128"},
      {"ip entry", Env(hp, sp, "10.1.2.3"), "http", "10.1.2.3", 80, ""},
      {"ip entry other address", Env(hp, sp, "10.1.2.3"), "http", "10.1.2.4", 80, "http://hp:3128"},
      {"ip entry with port", Env(hp, sp, "10.1.2.3:8080"), "http", "10.1.2.3", 80, "http://hp:3128"},
      {"cidr v4", Env(hp, sp, "10.0.0.0/8"), "http", "10.200.1.1", 80, ""},
      {"cidr v4 outside", Env(hp, sp, "10.0.0.0/8"), "http", "11.0.0.1", 80, "http://hp:3128"},
      {"cidr v6", Env(hp, sp, "fd00::/8"), "https", "fd12::1", 443, ""},
      {"bracketed v6 with port", Env(hp, sp, "[fd00::1]:443"), "https", "fd00::1", 443, ""},
      {"cgi refuses HTTP_PROXY", Env(hp, sp, "", true), "http", "svc.example", 80, nullptr},
      {"cgi refuses even for loopback", Env(hp, sp, "", true), "http", "127.0.0.1", 80, nullptr},
      {"cgi keeps HTTPS_PROXY", Env(hp, sp, "", true), "https", "svc.example", 443, "http://sp:3128"},
      {"cgi without HTTP_PROXY", Env("", sp, "", true), "http", "svc.example", 80, ""},
  };
  for (const ProxyCase& c : cases) {
    ProxySelector selector(c.env);
    Result<std::string> got = selector.ProxyFor(c.scheme, c.host, c.port);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), "refusing to use HTTP_PROXY value in CGI environment") << c.name;
    } else {
      // ASSERT leaves the whole test at the first failing row, which keeps `*got` below from being
      // read when there is no value.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ProxySelectorTest, ReadsUpperCaseBeforeLowerCase) {
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("https_proxy", "http://lower:1", 1);
  setenv("http_proxy", "http://lower:2", 1);
  // Removed, not emptied, so that a value inherited from the shell cannot win over http_proxy.
  unsetenv("HTTP_PROXY");
  // Set but empty has to count as not set; otherwise the list in no_proxy would be ignored.
  setenv("NO_PROXY", "", 1);
  setenv("no_proxy", "svc.example", 1);
  ProxyEnvironment env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.https_proxy, "http://upper:1");
  EXPECT_EQ(env.http_proxy, "http://lower:2");
  EXPECT_EQ(env.no_proxy, "svc.example");
  // Reached even after a failed EXPECT, so these values do not leak into later tests of the
  // process.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
}

}  // namespace
}  // namespace quarnix
