// quarn-stub: a small stand-in for the Quarn search service, for demos and
// end-to-end tests. Serves POST .../query on 127.0.0.1 from the bundled
// web-activity sample data and generated application logs. Run with --help
// for the options.
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "base/strings.h"
#include "tools/quarn_stub/sample_data.h"
#include "tools/quarn_stub/stub_service.h"

#ifndef QUARN_STUB_DEFAULT_DATA
// Used when the build does not define the path of the sample data file.
#define QUARN_STUB_DEFAULT_DATA ""
#endif

namespace {

// Printed on standard output for --help and on standard error after a usage error. ParseOptions
// handles the options listed here, so the two have to change together.
constexpr char kUsage[] =
    "Usage: quarn-stub [options]\n"
    "\n"
    "A stand-in for the Quarn search service: answers POST <any prefix>/query on\n"
    "127.0.0.1 from two sample tables spread over the 24 hours before it started:\n"
    "web-activity events and application log lines. The first line on standard\n"
    "output is \"listening on http(s)://127.0.0.1:PORT/\".\n"
    "\n"
    "Queries: from TABLE [select * | col, ...]\n"
    "         [where col <op> value [and ...]] [limit N] [pragma name=\"...\"]...\n"
    "         (texts quoted '...' or \"...\", a quote inside doubled: 'it''s')\n"
    "Tables:  siem.tollmark.web.activity: eventdate host clientIp method path status\n"
    "             bytes latency cached userAgent\n"
    "         siem.tollmark.app.logs: time level service host message duration\n"
    "\n"
    "Options:\n"
    "  --port N          TCP port on 127.0.0.1; 0 (the default) picks a free one\n"
    "  --token TOKEN     the bearer token every request must carry; default: the\n"
    "                    QUARN_TOKEN environment variable (one of the two is required)\n"
    "  --data FILE       the sample data file (tab-separated, from\n"
    "                    tools/sample-data/generate.py); default: the one built\n"
    "                    beside this program\n"
    "  --gzip            gzip-compress answers when the request's Accept-Encoding allows\n"
    "  --tls-cert FILE   serve HTTPS with this PEM certificate (needs --tls-key)\n"
    "  --tls-key FILE    the certificate's PEM private key\n"
    "  --verbose         write one line per request on standard error\n"
    "  --help            this text\n";

// Filled by ParseOptions before the server exists and only read afterwards, so the request
// handlers can share it by reference without a lock.
struct Options {
  int port = 0;
  std::string token;
  std::string data = QUARN_STUB_DEFAULT_DATA;
  bool gzip = false;
  std::string tls_cert;
  std::string tls_key;
  bool verbose = false;
};

// Status 2 marks a wrong command line, while failures after the options are read end with 1.
int UsageError(const std::string& message) {
  std::cerr << "quarn-stub: " << message << "\n\n" << kUsage;
  return 2;
}

// Returns -1 when the options are complete, else the exit status.
int ParseOptions(int argc, char** argv, Options& options) {
  // Records that --token was given, even with an empty value. An empty --token= is then refused
  // below instead of falling back to the environment.
  bool have_token = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_inline = false;
    // Splits "--name=value" at the first equals sign, so later ones stay in the value: --token=a=b
    // gives the token "a=b". What is left in arg is the bare name compared below.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_inline = true;
    }
    // Gives the option its value, either the inline one or the next argument, which it consumes by
    // advancing the loop's index. The next argument is taken even if it starts with dashes.
    // Returns false when nothing is left.
    auto take = [&](std::string& out) {
      if (has_inline) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // Ends parsing at once, so arguments after --help are not checked.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--gzip") {
      options.gzip = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--port") {
      std::string text;
      long long port = 0;
      // The range is checked on the wide integer, before the value is narrowed to int.
      if (!take(text) || !quarnix::ParseInt64(text, port) || port < 0 || port > 65535) {
        return UsageError("--port needs a number from 0 to 65535");
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--token") {
      if (!take(options.token)) return UsageError("--token needs a value");
      have_token = true;
    } else if (arg == "--data") {
      if (!take(options.data)) return UsageError("--data needs a file");
    } else if (arg == "--tls-cert") {
      if (!take(options.tls_cert)) return UsageError("--tls-cert needs a file");
    } else if (arg == "--tls-key") {
      if (!take(options.tls_key)) return UsageError("--tls-key needs a file");
    } else {
      return UsageError("unknown argument " + quarnix::GoQuote(arg));
    }
  }
  if (!have_token) {
    const char* env = std::getenv("QUARN_TOKEN");
    if (env != nullptr) options.token = env;
  }
  if (options.token.empty()) return UsageError("a token is required: --token or QUARN_TOKEN");
  // True when exactly one of the two is empty. Both empty means plain HTTP, both set means HTTPS.
  if (options.tls_cert.empty() != options.tls_key.empty()) {
    return UsageError("--tls-cert and --tls-key go together");
  }
  if (options.data.empty()) return UsageError("--data is required");
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int status = ParseOptions(argc, argv, options); status >= 0) return status;

  // One reading of the wall clock serves both tables, so their times line up. It is not taken
  // again, and the data grows older while the program runs.
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto events = quarnix::stub::LoadSampleData(options.data, now_ms);
  if (!events.ok()) {
    std::cerr << "quarn-stub: cannot load the sample data: " << events.error().message() << "\n";
    return 1;
  }
  // Counted now because the events are moved into the service below.
  const size_t event_count = events->size();
  constexpr size_t kAppLogLines = 2000;
  quarnix::stub::StubService service(options.token, std::move(events).value(),
                                     quarnix::stub::GenerateAppLogs(now_ms, kAppLogLines));

  // SIGINT and SIGTERM stop the server from a watcher thread; block them
  // before any thread starts so that only the watcher receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads started later inherit this mask, including the HTTP library's own. A blocked signal
  // stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Without this, writing to a connection the client has already closed could end the whole
  // process. The write now fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  const bool tls = !options.tls_cert.empty();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
    // The constructor reports an unusable certificate or key only through is_valid, so it has to
    // be asked before the server is used. This is done here, while the pointer still has the SSL
    // type.
    if (!ssl->is_valid()) {
      std::cerr << "quarn-stub: cannot use the TLS certificate " << options.tls_cert << " and key " << options.tls_key
                << "\n";
      return 1;
    }
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }

  // 4 << 20 is 4,194,304 bytes, the largest request body accepted.
  server->set_payload_max_length(4 << 20);
  // The HTTP library compresses every JSON and text answer that the client
  // accepts in gzip; without --gzip the request's Accept-Encoding is dropped
  // before routing so answers go out plain. The request object is the
  // library's own mutable per-request value, handed to us as const.
  server->set_pre_routing_handler([&options](const httplib::Request& req, httplib::Response&) {
    if (!options.gzip) const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // Lets the library go on to the routes below; Handled would end the request here.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Runs on the library's worker threads, possibly several at once, so StubService::Answer has to
  // cope with simultaneous calls. The captured service and options are locals of main that outlive
  // the serving.
  auto handler = [&service, &options](const httplib::Request& req, httplib::Response& res) {
    quarnix::stub::StubRequest request;
    request.method = req.method;
    request.path = req.path;
    // The header value is returned as a new string; the named local keeps it alive until Answer
    // has returned.
    std::string authorization = req.get_header_value("Authorization");
    request.authorization = authorization;
    request.body = req.body;
    quarnix::stub::StubReply reply = service.Answer(request);
    res.status = reply.status;
    // HTTP requires a 405 answer to name the allowed methods, and a 401 answer to name the
    // authentication scheme.
    if (reply.status == 405) res.set_header("Allow", "POST");
    if (reply.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    // Only the body is moved out of the reply; its status and row count are still needed for the
    // log line.
    res.set_content(std::move(reply.body), reply.content_type.c_str());
    if (options.verbose) {
      // A single call per line, so that lines from different threads do not mix.
      std::fprintf(stderr, "%s %s %d rows=%zu\n", req.method.c_str(), req.path.c_str(), reply.status, reply.rows);
    }
  };
  // Every path and each of these methods goes to the same handler, which leaves it to the service,
  // not the library's routing, to refuse a wrong method or path.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);
  // An exception from a handler becomes a plain 500 answer that does not reveal the exception's
  // text.
  server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
  });

  int port = options.port;
  // The two binding calls report failure differently, one through the returned port and one
  // through a bool. Both are brought to a port that is not positive, and so the error message
  // prints options.port instead.
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "quarn-stub: cannot listen on 127.0.0.1:" << options.port << "\n";
    return 1;
  }
  // Printed after binding, so the number is the real port even when 0 was asked for.
  std::printf("listening on %s://127.0.0.1:%d/\n", tls ? "https" : "http", port);
  // Standard output is fully buffered when it goes to a pipe. A script waiting for this line would
  // otherwise not see it while the server runs.
  std::fflush(stdout);
  if (options.verbose) {
    std::fprintf(stderr, "quarn-stub: serving %zu events and %zu log lines\n", event_count, kAppLogLines);
  }

  std::atomic<bool> stopping{false};
  std::thread watcher([&server, &stop_signals, &stopping] {
    int received = 0;
    sigwait(&stop_signals, &received);
    // Set before the server is stopped, so that main sees it once serving has ended and does not
    // send the watcher another signal.
    stopping = true;
    server->stop();
  });
  bool served = server->listen_after_bind();
  // Serving ended on its own: wake the watcher so it can be joined.
  if (!stopping) pthread_kill(watcher.native_handle(), SIGTERM);
  // The watcher uses locals of main by reference, so it must end before they are destroyed.
  // Destroying a thread that is still joinable would also terminate the program.
  watcher.join();
  return served ? 0 : 1;
}
