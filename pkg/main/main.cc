// The plugin process: everything happens in ServeDatasource.
#include <string>
#include <vector>

#include "diagnostics/log.h"
#include "pkg/main/serve_datasource.h"

#if __has_include("pkg/plugin/datasource/datasource.h")
#include "pkg/plugin/datasource/datasource.h"
#define QUARNIX_HAVE_DATASOURCE 1
#endif

namespace {

quarnix::InstanceFactory instanceFactory() {
#ifdef QUARNIX_HAVE_DATASOURCE
  return quarnix::NewDatasource;
#else
  // Until the data-source package is part of the build, every instance
  // creation fails with a clear error.
  return [](const quarnix::Context&, const quarnix::InstanceSettings&)
             -> quarnix::Result<std::shared_ptr<quarnix::Instance>> {
    return quarnix::Error::New("the data source is not built into this plugin");
  };
#endif
}

}  // namespace

int main(int argc, char** argv) {
  quarnix::InitLogOutput();
  const std::vector<std::string> args(argv, argv + argc);
  const quarnix::Error err = quarnix::ServeDatasource(args, QUARNIX_PLUGIN_ID, instanceFactory());
  if (err) {
    quarnix::DefaultLogger().Error(err.message());
    return 1;
  }
  return 0;
}
