/*
 * Starts a plugin process or dials a running server, and hands back an object that owns the gRPC
 * channel and, where there is one, the process. Launch builds the environment, reads and checks
 * the handshake line, picks a channel target for one of three cases (multiplexed, plain unix
 * socket, standalone TCP server) and then polls until the channel is up. Connect skips all of that
 * and only waits for the channel. Shutdown ends the process within a time budget and judges the
 * outcome by its exit status. The flag shut_down_ ties these together: it tells the destructor
 * whether a shutdown is still due.
 */
#include "tools/host_driver/plugin_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/strings.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"

namespace quarnix::driver {

namespace {

using Clock = std::chrono::steady_clock;

// How long to let the error reader catch up with a plugin that has exited.
constexpr std::chrono::milliseconds kLastWordsWait{2000};
// For a process that may still be running: take the lines read so far, as more could come for as
// long as it lives.
constexpr std::chrono::milliseconds kNoWait{0};

// Variables a host passes on to its plugins unchanged.
constexpr std::string_view kPassThrough[] = {
    "PATH",        "TMPDIR",   "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",      "http_proxy",
    "https_proxy", "no_proxy", "ALL_PROXY",  "all_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR",
};

// Keeps empty fields, so positions stay meaningful: "grpc||true" gives "grpc", "" and "true", and
// an empty line gives one empty field. The fields are views into `line`, which must outlive them.
std::vector<std::string_view> SplitBars(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) return fields;
    start = bar + 1;
  }
}

// The text starts with its own space or semicolon, so callers append it directly to the end of a
// message.
std::string LastLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return " (it wrote nothing on standard error)";
  std::string out = "; its last lines on standard error:";
  for (const std::string& line : lines) StrAppend(out, "\n  ", line);
  return out;
}

// Returns before any connection exists, so callers must wait for the channel themselves. The size
// of -1 lifts gRPC's limit, which by default refuses received messages above 4 MB. The channel is
// plaintext, which is why Launch turns down a plugin that sends a certificate.
std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);  // a query response may hold many frames
  args.SetMaxSendMessageSize(-1);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// Waits in one stretch, which suits Connect because it has no process to watch. Launch has its own
// loop for that reason.
Error WaitConnected(const std::shared_ptr<grpc::Channel>& channel, const std::string& target,
                    std::chrono::milliseconds timeout) {
  if (channel->WaitForConnected(std::chrono::system_clock::now() + timeout)) return Error();
  return Error::New(
      StrCat("could not connect to ", target, " within ", static_cast<long long>(timeout.count()), " ms"));
}

}  // namespace

// Checks the fields from left to right and reports the first that does not fit. For
// "1|2|unix|/tmp/plugin123|grpc||true" there are seven fields: the empty sixth means no
// certificate and the seventh turns multiplex on.
Result<Handshake> ParseHandshakeLine(std::string_view line) {
  // A carriage return left at the end would stick to the last field, and "grpc\r" would not
  // compare equal to "grpc".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> f = SplitBars(line);
  auto bad = [&](std::string_view why) {
    return Error::New(StrCat("unexpected handshake line ", GoQuote(line), ": ", why));
  };
  // Must come first, since the checks below index f[0] to f[4] directly. The two later fields are
  // optional.
  if (f.size() < 5) return bad("want at least 5 fields separated by |");
  if (f[0] != "1") return bad("core protocol version is not 1");
  if (f[1] != "2") return bad("application protocol version is not 2, the only one this driver speaks");
  if (f[2] != "unix" && f[2] != "tcp") return bad("network is neither unix nor tcp");
  if (f[3].empty()) return bad("empty address");
  if (f[4] != "grpc") return bad("protocol is not grpc");
  Handshake h;
  h.network = f[2];
  h.address = f[3];
  if (f.size() > 5) h.server_cert = f[5];
  if (f.size() > 6) h.multiplex = f[6] == "true";
  return h;
}

std::vector<std::string> PluginEnvironment(char* const* parent, const std::vector<std::string>& extra) {
  // Later writes to a name replace earlier ones, which sets the precedence: fixed values, then the
  // parent's, then `extra`. An entry in `extra` can therefore replace even the cookie. The result
  // comes out sorted by name, with each name once.
  std::map<std::string, std::string> vars;
  vars["grafana_plugin_type"] = "datasource";
  vars["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  for (char* const* e = parent; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    for (std::string_view keep : kPassThrough) {
      // An empty TMPDIR is dropped, as if it were not set: for "TMPDIR=" eq is 6 and the size is
      // 7. The other variables are passed on even when empty.
      if (name == keep && !(name == "TMPDIR" && eq + 1 == entry.size())) {
        vars[std::string(name)] = entry.substr(eq + 1);
      }
    }
  }
  for (const std::string& entry : extra) {
    size_t eq = entry.find('=');
    // Entries without '=' or without a name are skipped silently. Only the first '=' splits, so
    // "A=b=c" sets A to "b=c".
    if (eq == std::string::npos || eq == 0) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(StrCat(name, "=", value));
  return env;
}

Result<std::unique_ptr<PluginProcess>> PluginProcess::Launch(const LaunchOptions& options) {
  ChildProcess::Options child_options;
  child_options.argv = {options.executable};
  std::vector<std::string> extra_env = options.extra_env;
  // Added after the caller's entries, so it wins over a value they give for the same name.
  if (options.multiplex) extra_env.push_back("PLUGIN_MULTIPLEX_GRPC=true");
  child_options.env = PluginEnvironment(::environ, extra_env);
  child_options.stderr_sink = options.log_sink;
  Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Start(child_options);
  if (!child.ok()) return Error::Wrapf("cannot start the plugin", child.error());

  std::unique_ptr<PluginProcess> plugin(new PluginProcess());
  plugin->child_ = std::move(child).value();
  ChildProcess& process = *plugin->child_;
  // Reading the handshake line and connecting draw on this one deadline; they do not get a full
  // timeout each.
  const Clock::time_point deadline = Clock::now() + options.start_timeout;

  Result<std::string> line = process.ReadLine(deadline);
  if (!line.ok()) {
    // Give the process a moment to finish, so its status and last words are known.
    std::optional<int> status = process.Wait(std::chrono::milliseconds(500));
    std::string how =
        status ? StrCat("the plugin ended with ", DescribeWaitStatus(*status), " before writing its handshake line")
               : StrCat("the plugin wrote no handshake line within ",
                        static_cast<long long>(options.start_timeout.count()), " ms (", line.error().message(), ")");
    plugin->shut_down_ = true;  // the destructor kills it
    // With a known exit status the process is gone, so it is worth waiting for the rest of its
    // standard error. If it still runs, waiting would only delay the report.
    return Error::New(how + LastLines(process.RecentErrorLines(status ? kLastWordsWait : kNoWait)));
  }
  Result<Handshake> handshake = ParseHandshakeLine(*line);
  if (!handshake.ok()) {
    // This flag, set on the failures before a channel exists, keeps the destructor from attempting
    // an orderly Shutdown with a plugin that cannot be reached.
    plugin->shut_down_ = true;
    return Error::New(handshake.error().message() + LastLines(process.RecentErrorLines()));
  }
  // Has to be settled before MakeChannel, whose channels do not speak TLS.
  if (!handshake->server_cert.empty()) {
    plugin->shut_down_ = true;
    return Error::New(
        "the plugin asks for mutual TLS (its handshake line carries a certificate), "
        "which this driver does not offer; unset PLUGIN_CLIENT_CERT");
  }
  // Anything the plugin writes on standard output from now on is not ours
  // to read; keep the pipe flowing.
  process.DrainOutput(options.log_sink);

  std::string target;
  // Asking for multiplexing is not enough: the plugin must confirm it with "true" and name a unix
  // socket. Falling back to a plain connection would quietly test another mode than the one
  // requested.
  if (options.multiplex && (handshake->network != "unix" || !handshake->multiplex)) {
    plugin->shut_down_ = true;
    return Error::New("the plugin did not offer the multiplexed connection mode in its handshake line");
  }
  if (options.multiplex) {
    // The plugin serves one connection only: ours, carrying every channel
    // connection as a stream. Channels reach it through a socket of ours.
    plugin->socket_path_ = handshake->address;
    const int conn = session::hostside::ConnectUnix(handshake->address);
    if (conn < 0) {
      plugin->shut_down_ = true;
      return Error::FromErrno(errno, StrCat("cannot connect to ", handshake->address));
    }
    Result<std::unique_ptr<session::hostside::StreamBridge>> bridge =
        session::hostside::StreamBridge::Start(conn, handshake->address + ".host");
    if (!bridge.ok()) {
      plugin->shut_down_ = true;
      return bridge.error();
    }
    // The bridge has to live as long as the channel that dials its socket. Members are destroyed
    // in reverse order of declaration, so channel_ goes first, then bridge_, then child_; keep
    // that order in the class.
    plugin->bridge_ = std::move(bridge).value();
    target = "unix:" + plugin->bridge_->local_path();
  } else if (handshake->network == "unix") {
    plugin->socket_path_ = handshake->address;
    target = "unix:" + handshake->address;
  } else {
    // A standalone server's address may leave the host out (":port").
    plugin->standalone_target_ = true;
    target = handshake->address.front() == ':' ? "127.0.0.1" + handshake->address : handshake->address;
  }
  plugin->channel_ = MakeChannel(target);
  // Connect in short steps, so a plugin that dies after its handshake line
  // is reported at once rather than at the deadline.
  const Clock::time_point connect_deadline = std::max(deadline, Clock::now() + std::chrono::seconds(1));
  // The connect deadline leaves at least one second, even if the handshake line used up nearly all
  // of the start timeout. As it is checked only between steps, the loop can run past it by up to
  // one 250 ms step.
  while (!plugin->channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(250))) {
    // A zero wait only polls. It comes before the deadline check, so a plugin that has died is
    // reported as such and not as a timeout.
    if (std::optional<int> status = process.Wait(std::chrono::milliseconds(0))) {
      plugin->shut_down_ = true;
      return Error::New(StrCat("the plugin ended with ", DescribeWaitStatus(*status), " after its handshake line",
                               LastLines(process.RecentErrorLines(kLastWordsWait))));
    }
    if (Clock::now() >= connect_deadline) {
      // The destructor shuts the plugin down.
      return Error::New(StrCat("could not connect to ", target, " within ",
                               static_cast<long long>(options.start_timeout.count()), " ms of the start"));
    }
  }
  return plugin;
}

Result<std::unique_ptr<PluginProcess>> PluginProcess::Connect(std::string_view address,
                                                              std::chrono::milliseconds timeout) {
  std::unique_ptr<PluginProcess> plugin(new PluginProcess());
  std::string target(address);
  if (!target.empty() && target.front() == ':') target = "127.0.0.1" + target;
  plugin->channel_ = MakeChannel(target);
  // Set before the wait, so a failed connection leaves nothing for the destructor to do.
  plugin->shut_down_ = true;  // nothing of ours to end
  if (Error err = WaitConnected(plugin->channel_, target, timeout)) return err;
  return plugin;
}

PluginProcess::~PluginProcess() {
  // A destructor has nobody to tell that the plugin did not end cleanly.
  if (!shut_down_) (void)Shutdown(std::chrono::milliseconds(5000));
}

// Splits the timeout: with 10 s the request may take 5 s, and the process has whatever is left of
// the 10 s to exit. The flag is set first so that the destructor does not repeat the work, but the
// method itself does not test it.
Error PluginProcess::Shutdown(std::chrono::milliseconds timeout) {
  shut_down_ = true;
  if (!child_) return Error();
  const Clock::time_point deadline = Clock::now() + timeout;
  // Behind a standalone target the channel leads to a different server than the child, and a
  // Shutdown request would go to that server. The child gets a signal instead.
  if (!standalone_target_ && channel_) {
    // The plugin closes the connection while answering, so this call usually
    // ends with a transport error; only the process's exit counts.
    plugin::GRPCController::Stub controller(channel_);
    grpc::ClientContext context;
    // Half the budget, so a plugin that never answers still has time to exit before it is killed.
    context.set_deadline(std::chrono::system_clock::now() + timeout / 2);
    plugin::Empty request, reply;
    controller.Shutdown(&context, request, &reply);
  } else {
    // A standalone locator never ends by itself; a host ends it like this.
    child_->Kill(SIGTERM);
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The time left can be negative when the request ran long; the process still gets 100 ms before
  // the kill.
  std::optional<int> status = child_->Wait(std::max(left, std::chrono::milliseconds(100)));
  if (!status) {
    child_->Kill(SIGKILL);
    status = child_->Wait(std::chrono::milliseconds(5000));
    return Error::New(StrCat("the plugin did not exit within ", static_cast<long long>(timeout.count()),
                             " ms of the shutdown request and was killed"));
  }
  // Dying from the SIGTERM sent above is the expected end of a standalone locator. For a plugin
  // that was asked over gRPC the same signal is a failure, handled below.
  if (standalone_target_ && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) return Error();
  // WEXITSTATUS has a meaning only if WIFEXITED holds, so the order matters. Death by a signal
  // ends up here too.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Error::New(StrCat("the plugin ended with ", DescribeWaitStatus(*status),
                             LastLines(child_->RecentErrorLines(kLastWordsWait))));
  }
  return Error();
}

}  // namespace quarnix::driver
