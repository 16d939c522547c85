/*
 * Runs the plugin in one of two roles outside the usual start by the host. The server role picks a
 * directory and an address, records address and process ID in files there, kills other processes
 * of the same executable, and serves until a signal arrives; its clean-up then removes the files
 * and kills once more. The client role finds such a server's address, prints it as a handshake
 * line and stays alive. Both start from ExecutablePath, so InitExecutablePath must have run first
 * for a launcher's path to count.
 */
#include "pkg/main/standalone.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "diagnostics/log.h"
#include "host/serving/handshake.h"
#include "host/serving/signal_watcher.h"
#include "pkg/main/executable_path.h"
#include "pkg/main/plain_log.h"

namespace quarnix {
namespace {

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The variable's value when it is set, even to the empty text.
std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// ":" and a port that the system reports free on localhost.
Result<std::string> FreePortAddress() {
  // Binding to port 0 lets the kernel choose a port, and getsockname reads back which one. The
  // socket is closed before returning, so that the server can bind the port itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "listen tcp localhost:0");
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int saved = errno;
    ::close(fd);
    return Error::FromErrno(saved, "listen tcp localhost:0");
  }
  ::close(fd);
  return StrCat(":", ntohs(addr.sin_port));
}

// The address in the RPC library's form: an empty host listens everywhere.
std::string ListenTarget(const std::string& address) {
  // ":5000" becomes "[::]:5000", while "localhost:5000" passes unchanged.
  if (!address.empty() && address[0] == ':') return "[::]" + address;
  return address;
}

}  // namespace

std::string StandaloneAddressVariable(const std::string& plugin_id) {
  std::string name = "GF_PLUGIN_GRPC_ADDRESS_";
  for (char c : plugin_id) {
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    // Characters other than letters and "-" stay as they are.
    name.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return name;
}

std::string FindPluginDirectory(const std::string& exe_dir, const std::string& work_dir) {
  std::string cwd = work_dir;
  // Without its trailing slash "/src/pkg/" ends in "/pkg" and is recognised below, giving "/src".
  // The size check keeps the root directory "/" intact.
  if (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  if (cwd.size() >= 4 && cwd.compare(cwd.size() - 4, 4, "/pkg") == 0) cwd = DirName(cwd);
  const std::string candidates[] = {
      exe_dir,
      JoinPath(exe_dir, "dist"),
      JoinPath(cwd, "dist"),
      cwd,
  };
  for (const std::string& dir : candidates) {
    if (FileExists(JoinPath(dir, "plugin.json"))) return dir;
  }
  return exe_dir;
}

Result<StandaloneServerSettings> FindStandaloneServerSettings(const std::string& plugin_id) {
  Result<std::string> exe = ExecutablePath();
  if (!exe.ok()) return exe.error();
  char cwd_buf[4096];
  const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) != nullptr ? cwd_buf : "";

  StandaloneServerSettings settings;
  settings.directory = FindPluginDirectory(DirName(*exe), cwd);
  // A variable set to the empty text still wins over a free port; RunStandaloneServer then refuses
  // the empty address.
  if (std::optional<std::string> from_env = LookupEnv(StandaloneAddressVariable(plugin_id))) {
    settings.address = *from_env;
  } else {
    Result<std::string> free = FreePortAddress();
    if (!free.ok()) return Error::Wrapf("get free port", free.error());
    settings.address = *free;
  }
  return settings;
}

// The order of steps matters. The files are written first, the clean-up object is armed next, then
// other plugin processes are killed, so a plugin the host starts again can already find the files.
// Signals are caught before the port opens.
Error RunStandaloneServer(const ServeOptions& options, const std::string& address, const std::string& directory) {
  if (address.empty()) return Error::New("standalone address must be specified");
  if (directory.empty()) return Error::New("directory must be specified");
  const Logger logger = DefaultLogger();

  logger.Info("Creating standalone address and pid files", {"dir", directory});
  const std::string address_file = JoinPath(directory, kStandaloneAddressFile);
  const std::string pid_file = JoinPath(directory, kStandalonePidFile);
  if (Error e = WriteFile(address_file, address, 0600)) return Error::Wrapf("create standalone address file", e);
  if (Error e = WriteFile(pid_file, StrCat(static_cast<long long>(::getpid())), 0600)) {
    return Error::Wrapf("create standalone pid file", e);
  }

  // From here on, however we return, the files go and the host is made to
  // start the plugin afresh.
  struct CleanUp {
    // Holds references only, so the logger, both paths and the directory must outlive it; they do,
    // being parameters or locals declared earlier.
    const Logger& logger;
    const std::string &address_file, &pid_file, &directory;
    ~CleanUp() {
      logger.Info("Cleaning up standalone address and pid files");
      // A file that is already gone counts as removed, and a failure on one file does not keep the
      // other from being tried.
      if (::unlink(address_file.c_str()) != 0 && errno != ENOENT) {
        logger.Error("Error while cleaning up standalone address file",
                     {"error", Error::FromErrno(errno, StrCat("remove ", address_file))});
      }
      if (::unlink(pid_file.c_str()) != 0 && errno != ENOENT) {
        logger.Error("Error while cleaning up standalone pid file",
                     {"error", Error::FromErrno(errno, StrCat("remove ", pid_file))});
      }
      // Comes after the files are removed, so a plugin process started afresh does not find this
      // server's address in them.
      KillOtherPluginProcesses(directory);
    }
  } clean_up{logger, address_file, pid_file, directory};

  KillOtherPluginProcesses(directory);

  // SIGINT and SIGTERM are caught from before the server listens, so that a
  // signal never ends the process without the clean-up.
  Mutex mu;
  // The callback uses the mutex, this variable and the flag by reference. All three are declared
  // before the watcher, so they are destroyed after it.
  CondVar cv;
  bool signalled = false;
  Result<std::unique_ptr<SignalWatcher>> watcher = SignalWatcher::Start({SIGINT, SIGTERM}, [&](int) {
    MutexLock lock(mu);
    signalled = true;
    cv.notify_all();
  });
  if (!watcher.ok()) return watcher.error();

  grpc::ServerBuilder builder;
  if (options.register_services) {
    // The callback may create objects that the builder refers to without owning, so whoever
    // supplied it must keep them alive until the server is gone.
    if (Error e = options.register_services(builder)) return e;
  }
  ConfigureServer(builder, options);
  const std::vector<std::string> capabilities = {"diagnostics", "resources", "data", "stream", "conversion"};
  logger.Debug("Standalone plugin server", {"capabilities", capabilities});
  int port = 0;
  builder.AddListeningPort(ListenTarget(address), grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // A failed bind can show as a null server or as a port left at 0, so both are checked.
  if (server == nullptr || port == 0) {
    return Error::New(StrCat("listen tcp ", address, ": the RPC server could not be started"));
  }

  {
    MutexLock lock(mu);
    // The flag is tested before waiting, so a signal that arrived during start-up is not lost.
    cv.wait(lock, [&] { return signalled; });
  }
  // A deadline of now cancels calls still in progress instead of letting them finish.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  logger.Debug("Plugin server exited");
  return Error();
}

// Passes on both possible sources, the executable's directory and the variable, which is absent
// rather than empty when it is not set.
Result<StandaloneClientSettings> FindStandaloneClientSettings(const std::string& plugin_id) {
  Result<std::string> exe = ExecutablePath();
  if (!exe.ok()) return exe.error();
  return ReadStandaloneClientSettings(DirName(*exe), LookupEnv(StandaloneAddressVariable(plugin_id)));
}

void RunStandaloneClient(const StandaloneClientSettings& settings) {
  DefaultLogger().Debug("Running dummy plugin locator",
                        {"addr", settings.address, "pid", StrCat(static_cast<long long>(settings.pid))});
  // The host reads this line from standard output, with "|" between the fields: for ":5000" it is
  // "1|2|tcp|:5000|grpc". It must therefore come before the periodic lines below.
  WriteBestEffort(1, StrCat("1|2|tcp|", settings.address, "|grpc\n"));
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    WriteBestEffort(1, StrCat("[", LocalDateTime(std::time(nullptr)), "] using address: ", settings.address, "\n"));
  }
}

// Also runs inside the clean-up destructor, where an escaping exception would end the process; the
// handler at the end turns exceptions into a message.
void KillOtherPluginProcesses(const std::string& directory) {
  try {
    Result<std::string> exe = ReadPluginExecutable(directory);
    if (!exe.ok()) {
      WriteBestEffort(1, "missing executable in plugin.json (standalone)");
      return;
    }
    Result<std::string> found = RunCommand({"pgrep", "-f", *exe});
    // pgrep exits with status 1 when nothing matches, which RunCommand reports as an error, so
    // that case ends here too.
    if (!found.ok()) {
      WriteBestEffort(1, StrCat("error running pgrep: ", found.error().message(), " (", *exe, ")"));
      return;
    }
    const long long self = ::getpid();
    std::istringstream words(*found);
    std::string word;
    while (words >> word) {
      long long pid = 0;
      // This process can match its own pattern and must be skipped. With own ID 900 and the output
      // "812\n900\n", only 812 is killed.
      if (!ParseInt64(word, pid) || pid == self) continue;
      WritePlainLog(StrCat("Killing process: ", pid));
      Result<std::string> killed = RunCommand({"kill", "-9", word});
      // A failed kill, for example because the process has just ended, is reported and the loop
      // goes on.
      if (!killed.ok()) WritePlainLog(StrCat("Error: ", killed.error().message()));
    }
  } catch (const std::exception& e) {
    WriteBestEffort(1, StrCat("Error finding processes ", e.what(), "\n"));
  }
}

// Reduces the possible endings of a command to its output or one error: not found, not started,
// timed out, non-zero exit, or ended by a signal. Standard error is inherited, so it is not part
// of the result.
Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error::New("exec: no command");
  Result<std::string> path = LookPath(argv[0]);
  if (!path.ok()) return path.error();
  Subprocess::Options options;
  options.argv = argv;
  // The child gets the resolved path, while the error text below uses the name as the caller gave
  // it.
  options.argv[0] = *path;
  options.stdout_to = Subprocess::Output::kPipe;
  options.stderr_to = Subprocess::Output::kInherit;
  Result<ProcessOutput> run = RunProcess(options, kCommandTimeLimit);
  if (!run.ok()) {
    // An error that carries an errno is reworded to name the command; others pass through
    // unchanged.
    if (std::optional<int> e = run.error().Errno()) return Error::FromErrno(*e, StrCat("fork/exec ", argv[0]));
    return run.error();
  }
  if (!run->status) return Error::New("signal: killed");  // at the time limit
  // A raw wait status, not an exit code: exit code 1 is stored as 256 on Linux, so it has to be
  // read through the W macros.
  const int status = *run->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Error::New(StrCat("exit status ", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Error::New(StrCat("signal: ", strsignal(WTERMSIG(status))));
  return std::move(run->out);
}

}  // namespace quarnix
