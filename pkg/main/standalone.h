// The standalone modes, which let a developer run the plugin outside the
// host while the host still believes it started the plugin itself:
//
//   - the standalone server (flag -standalone) serves the data-source
//     services over TCP and records its address and process ID in
//     "standalone.txt" and "pid.txt" in the plugin directory;
//   - the standalone client, started by the host next to those files, sends
//     the host to that server with a five-field handshake line and then only
//     waits.
//
// The address can also come from the variable
// GF_PLUGIN_GRPC_ADDRESS_<PLUGIN ID in capitals, "-" as "_">.
//
// "The executable" is the file the host started (ExecutablePath in
// executable_path.h): in the package, the launcher.
//
// Functions here are called from the main thread during start-up.
#ifndef QUARNIX_PKG_MAIN_STANDALONE_H_
#define QUARNIX_PKG_MAIN_STANDALONE_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/serving/serve.h"
#include "pkg/main/standalone_files.h"

namespace quarnix {

// "GF_PLUGIN_GRPC_ADDRESS_QUARNIX_DATASOURCE" for "quarnix-datasource".
std::string StandaloneAddressVariable(const std::string& plugin_id);

// The directory that holds the first plugin.json found in: the executable's
// directory, its "dist", the working directory's "dist", the working
// directory (a working directory named "pkg" stands for its parent); else
// the executable's directory.
std::string FindPluginDirectory(const std::string& exe_dir, const std::string& work_dir);

struct StandaloneServerSettings {
  std::string address;
  std::string directory;
};

// The standalone server's address and plugin directory. The address is the
// variable's value when it is set (even to empty), else ":" and a free TCP
// port.
Result<StandaloneServerSettings> FindStandaloneServerSettings(const std::string& plugin_id);

// Serves the data-source services of `options` over TCP at `address` until
// SIGINT or SIGTERM, with the standalone files in `directory` for the time
// it serves. Returns nothing after a signal, else the failure.
Error RunStandaloneServer(const ServeOptions& options, const std::string& address, const std::string& directory);

// Where a running standalone server is, from the variable or the files next
// to the executable; fails when there is none.
Result<StandaloneClientSettings> FindStandaloneClientSettings(const std::string& plugin_id);

// Sends the host to the standalone server and never returns.
[[noreturn]] void RunStandaloneClient(const StandaloneClientSettings& settings);

// Ends, with kill -9, every other process whose command line matches the
// plugin's executable (pgrep -f), so that the host starts the plugin again.
// Problems are reported, never returned.
void KillOtherPluginProcesses(const std::string& directory);

// How long RunCommand lets a command run before it kills it.
inline constexpr std::chrono::seconds kCommandTimeLimit{60};

// Runs `argv` (argv[0] looked up in PATH, no shell) and returns what it
// wrote to standard output; fails when it cannot start, exits non-zero
// ("exit status 1") or runs past kCommandTimeLimit ("signal: killed").
Result<std::string> RunCommand(const std::vector<std::string>& argv);

}  // namespace quarnix

#endif  // QUARNIX_PKG_MAIN_STANDALONE_H_
