// ServeDatasource: the whole life of the plugin process after main().
//
// In order: the command line (its information flags and malformed input end
// the process here), profiling and tracing set-up, the standalone server
// mode, else the standalone client mode (either takes the process over), the
// instance cache, and the handshake with the host followed by serving until
// the host asks the process to stop.
//
// Called once, from the main thread.
#ifndef QUARNIX_PKG_MAIN_SERVE_DATASOURCE_H_
#define QUARNIX_PKG_MAIN_SERVE_DATASOURCE_H_

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/instance.h"

namespace quarnix {

struct DatasourceServeOptions {
  // Sets up profiling and tracing from the environment; an error ends
  // start-up and is returned. Unset: there is nothing to set up.
  std::function<Error()> setupTracing;
  // Shuts tracing down once serving has ended. May be unset.
  std::function<void()> shutdownTracing;
  // Largest request message; zero or negative means 16 MiB.
  int maxReceiveMessageSize = 0;
  // Largest response message; zero or negative leaves the library's limit.
  int maxSendMessageSize = 0;
};

// Runs the plugin with `args` (the program path first). Returns an error
// only for a failed tracing set-up or a failed standalone server; every
// other outcome either returns nothing or ends the process itself.
Error ServeDatasource(const std::vector<std::string>& args, const std::string& pluginID,
                      InstanceFactory factory, const DatasourceServeOptions& options = {});

}  // namespace quarnix

#endif  // QUARNIX_PKG_MAIN_SERVE_DATASOURCE_H_
