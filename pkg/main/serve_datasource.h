// ServeDatasource: the whole life of the plugin process after main().
//
// In order: the command line (its information flags and malformed input end
// the process here), tracing from the environment (diagnostics/tracing), the
// standalone server mode, else the standalone client mode (either takes the
// process over), the instance cache, and the handshake with the host
// followed by serving until the host asks the process to stop; then
// tracing is shut down.
//
// Called once, from the main thread.
#ifndef QUARNIX_PKG_MAIN_SERVE_DATASOURCE_H_
#define QUARNIX_PKG_MAIN_SERVE_DATASOURCE_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "host/instance.h"

namespace quarnix {

struct DatasourceServeOptions {
  // Largest request message; zero or negative means 16 MiB.
  int max_receive_message_size = 0;
  // Largest response message; zero or negative leaves the library's limit.
  int max_send_message_size = 0;
};

// Runs the plugin with `args` (the program path first). Returns an error
// only for a failed tracing set-up ("setup tracer: ...") and a failed
// standalone server; every other outcome either returns nothing or ends the
// process itself.
Error ServeDatasource(const std::vector<std::string>& args, const std::string& plugin_id, InstanceFactory factory,
                      const DatasourceServeOptions& options = {});

}  // namespace quarnix

#endif  // QUARNIX_PKG_MAIN_SERVE_DATASOURCE_H_
