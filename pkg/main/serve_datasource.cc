#include "pkg/main/serve_datasource.h"

#include <cstdlib>
#include <memory>

#include "base/strings.h"
#include "diagnostics/log.h"
#include "diagnostics/profiling/profiling.h"
#include "diagnostics/tracing/tracing.h"
#include "host/instance_manager.h"
#include "host/services.h"
#include "host/serving/handshake.h"
#include "host/serving/serve.h"
#include "pkg/main/build_info.h"
#include "pkg/main/flags.h"
#include "pkg/main/plain_log.h"
#include "pkg/main/standalone.h"

namespace quarnix {
namespace {

// Acts on the information flags and on malformed command lines; returns the
// flags when the process goes on.
CommandLine HandleCommandLine(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : args[0];
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  const CommandLineParse parsed = ParseCommandLine(program, rest);
  switch (parsed.outcome) {
    case CommandLineParse::Outcome::kHelp: WriteBestEffort(2, parsed.text); std::exit(0);
    case CommandLineParse::Outcome::kError: WriteBestEffort(2, parsed.text); std::exit(2);
    case CommandLineParse::Outcome::kRun: break;
  }
  if (parsed.flags.version || parsed.flags.buildinfo) {
    Result<BuildInfo> info = GetBuildInfo();
    if (!info.ok()) {
      WritePlainLog(StrCat("get build info: ", info.error().message()));
      std::exit(1);
    }
    WriteBestEffort(1, (parsed.flags.version ? info->version : BuildInfoJson(*info)) + "\n");
    std::exit(0);
  }
  return parsed.flags;
}

// What tracing needs of the build information.
Result<tracing::BuildIdentity> TracingBuildIdentity() {
  Result<BuildInfo> info = GetBuildInfo();
  if (!info.ok()) return info.error();
  return tracing::BuildIdentity{info->plugin_id, info->version};
}

}  // namespace

Error ServeDatasource(const std::vector<std::string>& args, const std::string& plugin_id, InstanceFactory factory,
                      const DatasourceServeOptions& options) {
  // The command line.
  const CommandLine flags = HandleCommandLine(args);

  // Profiling, from the environment; its endpoint runs until the process ends.
  profiling::SetupProfiling(plugin_id);

  // Tracing, from the environment; its threads run until the end of serving.
  if (Error error = tracing::SetupTracing(plugin_id, TracingBuildIdentity())) {
    return Error::Wrapf("setup tracer", error);
  }

  // The data-source services, for whichever server runs them. They outlive
  // the server, which is gone by the time this function returns.
  auto instances = std::make_shared<InstanceManager>(std::move(factory));
  std::unique_ptr<DataSourceServices> services;
  ServeOptions serve_options;
  serve_options.max_receive_message_size = options.max_receive_message_size;
  serve_options.max_send_message_size = options.max_send_message_size;
  serve_options.register_services = [&services, &instances](grpc::ServerBuilder& builder) {
    services = std::make_unique<DataSourceServices>(instances);
    services->Register(builder);
    return Error();
  };
  serve_options.interceptors = [&services] {
    return services ? services->InterceptorFactories() : InterceptorFactories();
  };

  // The standalone modes.
  if (flags.standalone) {
    Result<StandaloneServerSettings> settings = FindStandaloneServerSettings(plugin_id);
    if (settings.ok()) {
      return RunStandaloneServer(serve_options, settings->address, settings->directory);
    }
    WritePlainLog(StrCat("Error: ", settings.error().message()));
  }
  Result<StandaloneClientSettings> client = FindStandaloneClientSettings(plugin_id);
  if (client.ok()) RunStandaloneClient(*client);
  WritePlainLog(StrCat("Error: ", client.error().message()));

  // The handshake and serving.
  const std::vector<std::string> plugins = {"diagnostics", "resource", "data", "stream", "conversion"};
  DefaultLogger().Debug("Serving plugin", {"plugins", plugins});
  const ServeEnd end = Serve(serve_options);
  DefaultLogger().Debug("Plugin server exited");
  tracing::ShutdownTracing();
  // Calls left running after the stop still use the services and instances
  // above; the process ends here rather than unwind under them.
  if (end == ServeEnd::kCallsAbandoned) {
    FlushLogOutput();
    std::_Exit(0);
  }
  return Error();
}

}  // namespace quarnix
