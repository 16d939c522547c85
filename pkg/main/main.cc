// The plugin process: everything happens in ServeDatasource.
#include <string>
#include <vector>

#include "base/version.h"
#include "diagnostics/library_log.h"
#include "diagnostics/log.h"
#include "pkg/main/executable_path.h"
#include "pkg/main/serve_datasource.h"
#include "pkg/plugin/datasource/datasource.h"

int main(int argc, char** argv) {
  quarnix::InitExecutablePath();  // before any thread starts: it changes the environment
  quarnix::InitLogOutput();
  // Before any library logs: their lines become records, never raw text on
  // descriptor 2 (which becomes the stdio relay).
  quarnix::RouteLibraryLogs();
  const std::vector<std::string> args(argv, argv + argc);
  const quarnix::Error err = quarnix::ServeDatasource(args, std::string(quarnix::kPluginId), quarnix::NewDatasource);
  if (err) {
    quarnix::DefaultLogger().Error(err.message());
    return 1;
  }
  return 0;
}
