/*
 * Runs the plugin executable as a child process and collects its output on two reader threads, one
 * per pipe. Each reader appends to its own string under mu_ and signals changed_, and the waiting
 * methods re-check a condition on those strings until it holds or the time is up. WaitExit reaps
 * the process, keeps its status for later calls and lets the readers drain the pipes. The free
 * functions share none of this state.
 */
#include "tests/e2e/plugin_process.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/file.h"
#include "base/subprocess.h"

namespace quarnix::e2e {

std::string PluginBinary() { return QUARNIX_PLUGIN_BINARY; }

std::vector<std::string> HostEnv(std::vector<std::string> extra) {
  std::vector<std::string> env = {"grafana_plugin_type=datasource"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

PluginProcess::PluginProcess(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env,
                             const std::string& work_dir) {
  Subprocess::Options options;
  options.argv = {binary};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = std::move(env);
  options.work_dir = work_dir;
  options.stdout_to = Subprocess::Output::kPipe;
  options.stderr_to = Subprocess::Output::kPipe;
  // Should the test process die before it could end the plugin, the kernel does.
  options.end_with_parent = true;
  Result<std::unique_ptr<Subprocess>> started = Subprocess::Start(options);
  if (!started.ok()) {
    // No reader runs yet, so err_ needs no lock here. process_ stays null, which the methods that
    // use it check first; HandshakeLine then runs to its full timeout.
    err_ = started.error().message();  // shows in the failed test's Stderr()
    return;
  }
  process_ = std::move(started).value();
  // The readers take their descriptors from process_, so it must be set before they start.
  out_reader_ = std::thread([this] { ReadLoop(process_->stdout_fd(), &out_); });
  err_reader_ = std::thread([this] { ReadLoop(process_->stderr_fd(), &err_); });
}

PluginProcess::~PluginProcess() {
  // Polling first reaps a process that has already ended, so that no signal goes to a PID that may
  // have been reused.
  if (process_ != nullptr && !WaitExit(0ms).has_value()) {
    process_->Kill(SIGKILL);
    WaitExit(20s);
  }
  // The pipes end when the process and everything it started are gone.
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Runs on a reader thread until end of file or a read error, and lowers open_pipes_ once on the
// way out.
void PluginProcess::ReadLoop(int fd, std::string* sink) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is not the end of the pipe; stopping here would lose later output.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      {
        MutexLock lock(mu_);
        --open_pipes_;
      }
      changed_.notify_all();
      return;
    }
    {
      MutexLock lock(mu_);
      // A chunk may end in the middle of a line or word, so the waiters search the whole string,
      // not the latest piece.
      sink->append(buf, static_cast<size_t>(n));
    }
    changed_.notify_all();
  }
}

// `done` runs with mu_ held, so it must read the fields directly; calling Stdout() or Stderr()
// from it would lock mu_ twice.
bool PluginProcess::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return changed_.wait_for(lock, timeout, done);
}

std::optional<std::string> PluginProcess::HandshakeLine(std::chrono::milliseconds timeout) {
  // The lock is released between the wait and the copy. That is harmless because out_ only grows,
  // so the line feed found stays where it was.
  if (!WaitFor([this]() REQUIRES(mu_) { return out_.find('\n') != std::string::npos; }, timeout)) return std::nullopt;
  MutexLock lock(mu_);
  return out_.substr(0, out_.find('\n'));
}

bool PluginProcess::WaitForStdoutLines(size_t count, std::chrono::milliseconds timeout) {
  // Counts line feeds, so an unfinished last line does not count: "a\nb" holds one line.
  return WaitFor([this, count]()
                     REQUIRES(mu_) { return static_cast<size_t>(std::count(out_.begin(), out_.end(), '\n')) >= count; },
                 timeout);
}

bool PluginProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([this, &text]() REQUIRES(mu_) { return err_.find(text) != std::string::npos; }, timeout);
}

bool PluginProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor([this, &text]() REQUIRES(mu_) { return out_.find(text) != std::string::npos; }, timeout);
}

std::string PluginProcess::Stdout() {
  MutexLock lock(mu_);
  return out_;
}

std::string PluginProcess::Stderr() {
  MutexLock lock(mu_);
  return err_;
}

std::vector<std::string> PluginProcess::StderrLines() {
  std::vector<std::string> lines;
  // Works on a copy, and keeps an unfinished last line: "a\nb" gives two entries here.
  std::istringstream in(Stderr());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool PluginProcess::IsOriginalStderr(int fd) {
  if (process_ == nullptr) return false;
  struct stat ours;
  struct stat theirs;
  // Both ends of a pipe share one device and inode number, so our read end can be compared with
  // the process's write end. stat follows the /proc link to the pipe itself.
  return ::fstat(process_->stderr_fd(), &ours) == 0 &&
         ::stat(("/proc/" + std::to_string(pid()) + "/fd/" + std::to_string(fd)).c_str(), &theirs) == 0 &&
         ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

void PluginProcess::Signal(int signo) {
  if (process_ != nullptr) process_->Kill(signo);
}

std::optional<int> PluginProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (status_.has_value() || process_ == nullptr) return status_;
  // Draining the pipes gets what is left of `timeout`, but at least one second: 20 s with an exit
  // after 5 s leaves about 15 s, and 0 ms still allows 1 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  status_ = process_->Wait(timeout);
  if (status_.has_value()) {
    // What the process wrote last may still be in the pipes.
    WaitFor([this]() REQUIRES(mu_) { return open_pipes_ == 0; },
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1s))));
  }
  return status_;
}

int PluginProcess::ExitCode(std::chrono::milliseconds timeout) {
  const std::optional<int> status = WaitExit(timeout);
  // Real exit statuses lie between 0 and 255, so -1 cannot be mistaken for one.
  if (!status.has_value() || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarnix-e2e-XXXXXX").string();
  // mkdtemp writes the final name into tmpl. On failure path_ stays empty, and the destructor
  // removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports failures without throwing from the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Binding to port 0 makes the kernel choose a port, which getsockname then reads back. Returns 0
// when either step fails.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Empty fields are kept, so positions stay fixed: "a||b" gives "a", "" and "b", and an empty line
// gives one empty field.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return fields;
    start = bar + 1;
  }
}

std::shared_ptr<grpc::Channel> UnixChannel(const std::string& path, bool own_connection) {
  grpc::ChannelArguments args;
  // Channels with equal targets and arguments otherwise share connections through gRPC's global
  // subchannel pool.
  if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
}

bool IsSocket(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a socket gives false.
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::unique_ptr<grpc::ClientContext> Deadline(std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // The deadline is a point in time that runs from here, not from the start of the call.
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

std::string ReadText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text.ok() ? *text : std::string();
}

}  // namespace quarnix::e2e
