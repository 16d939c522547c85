#include "tests/e2e/plugin_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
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

namespace quarnix::e2e {

std::string PluginBinary() { return QUARNIX_PLUGIN_BINARY; }

std::vector<std::string> HostEnv(std::vector<std::string> extra) {
  std::vector<std::string> env = {"grafana_plugin_type=datasource"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

PluginProcess::PluginProcess(const std::string& binary, std::vector<std::string> args,
                             std::vector<std::string> env, const std::string& workDir) {
  std::vector<std::string> argvStrings = {binary};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec. Should the test process die
    // before it could end us, the kernel does.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_DFL);
    if (::getppid() != parent) ::_exit(125);
    ::dup2(devNull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(devNull);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  outReader_ = std::thread([this] { readLoop(outFd_, &out_); });
  errReader_ = std::thread([this] { readLoop(errFd_, &err_); });
}

PluginProcess::~PluginProcess() {
  if (pid_ > 0 && !WaitExit(0ms).has_value()) {
    ::kill(pid_, SIGKILL);
    WaitExit(20s);
  }
  // The pipes end when the process and everything it started are gone.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

void PluginProcess::readLoop(int fd, std::string* sink) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        --openPipes_;
      }
      changed_.notify_all();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      sink->append(buf, static_cast<size_t>(n));
    }
    changed_.notify_all();
  }
}

bool PluginProcess::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, done);
}

std::optional<std::string> PluginProcess::HandshakeLine(std::chrono::milliseconds timeout) {
  if (!waitFor([this] { return out_.find('\n') != std::string::npos; }, timeout)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  return out_.substr(0, out_.find('\n'));
}

bool PluginProcess::WaitForStdoutLines(size_t count, std::chrono::milliseconds timeout) {
  return waitFor(
      [this, count] { return static_cast<size_t>(std::count(out_.begin(), out_.end(), '\n')) >= count; },
      timeout);
}

bool PluginProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([this, &text] { return err_.find(text) != std::string::npos; }, timeout);
}

bool PluginProcess::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([this, &text] { return out_.find(text) != std::string::npos; }, timeout);
}

std::string PluginProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string PluginProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::vector<std::string> PluginProcess::StderrLines() {
  std::vector<std::string> lines;
  std::istringstream in(Stderr());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void PluginProcess::Signal(int signo) {
  if (pid_ > 0 && !status_.has_value()) ::kill(pid_, signo);
}

std::optional<int> PluginProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (status_.has_value() || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      // What the process wrote last may still be in the pipes.
      waitFor([this] { return openPipes_ == 0; },
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1s))));
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

int PluginProcess::ExitCode(std::chrono::milliseconds timeout) {
  const std::optional<int> status = WaitExit(timeout);
  if (!status.has_value() || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarnix-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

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

std::shared_ptr<grpc::Channel> UnixChannel(const std::string& path) {
  return grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
}

bool IsSocket(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::unique_ptr<grpc::ClientContext> Deadline(std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

std::string ReadText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text.ok() ? *text : std::string();
}

}  // namespace quarnix::e2e
