// The files of the standalone modes (see standalone.h), read apart from the
// serving that the modes start: the address and process ID that a
// standalone server leaves in its plugin directory, and the executable a
// plugin.json names. Nothing here serves or starts anything, so the command
// line (flags.h) and these files can be built and tried on their own.
//
// Functions here are called from the main thread during start-up.
#ifndef QUARNIX_PKG_MAIN_STANDALONE_FILES_H_
#define QUARNIX_PKG_MAIN_STANDALONE_FILES_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace quarnix {

inline constexpr char kStandaloneAddressFile[] = "standalone.txt";
inline constexpr char kStandalonePidFile[] = "pid.txt";

// `name` inside `dir` ("" for the working directory).
std::string JoinPath(const std::string& dir, const std::string& name);

struct StandaloneClientSettings {
  std::string address;
  pid_t pid = 0;  // 0 when no pid.txt was found
};

// The standalone client's settings from the files in `dir`, where `address`
// (the address variable's value, when it is set) stands in for
// "standalone.txt". Fails when the address is empty or the process ID cannot
// be read; a process ID is accepted only when a process has it (kill with
// signal 0 probes it).
Result<StandaloneClientSettings> ReadStandaloneClientSettings(const std::string& dir,
                                                              const std::optional<std::string>& address);

// The "executable" member of the plugin.json in `directory`, or of
// "datasource/plugin.json" there (where it must start with "../").
Result<std::string> ReadPluginExecutable(const std::string& directory);

}  // namespace quarnix

#endif  // QUARNIX_PKG_MAIN_STANDALONE_FILES_H_
