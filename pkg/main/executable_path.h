// The path of the plugin executable as the host started it.
//
// In the package the host starts a launcher (tools/launcher), which runs the
// plugin through the C library's dynamic loader carried in the package; the
// kernel then records the loader as the running executable. The launcher
// passes its own path in kExecutablePathVariable instead, and the plugin's
// files (plugin.json, the standalone files) are looked for next to that.
// Run outside the package, the executable is the running file itself.
//
// InitExecutablePath runs on the main thread before any other thread starts;
// ExecutablePath may then be called from any thread.
#ifndef QUARNIX_PKG_MAIN_EXECUTABLE_PATH_H_
#define QUARNIX_PKG_MAIN_EXECUTABLE_PATH_H_

#include <string>

#include "base/result.h"

namespace quarnix {

inline constexpr char kExecutablePathVariable[] = "QUARNIX_EXECUTABLE_PATH";

// Takes kExecutablePathVariable out of the environment, so that the
// commands the plugin runs do not inherit it, and keeps its value for
// ExecutablePath. When it was set, the process is also named after that
// file (what ps and top show), as if the host had started the plugin
// directly. Without the variable, ExecutablePath falls back to the running
// file.
void InitExecutablePath();

// The launcher's path kept by InitExecutablePath, else the running file's
// (/proc/self/exe).
Result<std::string> ExecutablePath();

}  // namespace quarnix

#endif  // QUARNIX_PKG_MAIN_EXECUTABLE_PATH_H_
