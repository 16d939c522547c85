// quarnix-host: plays the host for the plugin from the command line. See
// kDriverUsage (or run with --help) for the commands and options.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/time.h"
#include "tools/host_driver/driver_options.h"
#include "tools/host_driver/frame_output.h"
#include "tools/host_driver/host_calls.h"
#include "tools/host_driver/plugin_process.h"
#include "tools/host_driver/time_text.h"

namespace quarnix::driver {
namespace {

// The run itself failed: the plugin could not be started or reached, a call or one of its results
// failed, or the shutdown failed.
constexpr int kExitFailed = 1;
// The arguments, settings, token or times were refused. Run returns this only before it has
// started or contacted a plugin.
constexpr int kExitUsage = 2;

// Prints one JSON object: {"error":{...}} for a failed call, else the
// members that `answer` writes.
void PrintJson(const std::optional<CallFailure>& failure, const std::function<void(JsonWriter&)>& answer) {
  // The writer builds the whole object in text, and it is printed in one go after EndObject. The
  // object is already open when `answer` runs, so `answer` must write key and value pairs only.
  std::string text;
  JsonWriter out(text);
  out.BeginObject();
  if (failure) {
    out.Key("error").BeginObject().Key("code").Int(failure->code).Key("codeName").String(failure->code_name);
    out.Key("message").String(failure->message).EndObject();
  } else {
    answer(out);
  }
  out.EndObject();
  std::cout << text << "\n";
}

std::string DescribeFailure(const CallFailure& failure) {
  return StrCat(failure.code_name, " (gRPC code ", failure.code, "): ", failure.message);
}

int RunHealth(const std::shared_ptr<grpc::Channel>& channel, const DataSourceConfig& config,
              const DriverOptions& options) {
  HealthOutcome outcome = CheckHealth(channel, config, std::chrono::seconds(options.call_timeout_seconds));
  // Compares with the enum's name, so "ERROR", "UNKNOWN" and an undefined number such as "7" all
  // lead to exit status 1, even though the call itself went through.
  const bool ok = !outcome.failure && outcome.status == "OK";
  if (options.json) {
    PrintJson(outcome.failure, [&outcome](JsonWriter& out) {
      out.Key("status").String(outcome.status).Key("message").String(outcome.message);
      out.Key("jsonDetails").String(outcome.jsonDetails);
    });
  } else if (outcome.failure) {
    std::cout << "health check failed: " << DescribeFailure(*outcome.failure) << "\n";
  } else {
    std::cout << "health: " << outcome.status;
    if (!outcome.message.empty()) std::cout << ": " << outcome.message;
    std::cout << "\n";
    if (!outcome.jsonDetails.empty()) std::cout << "details: " << outcome.jsonDetails << "\n";
  }
  return ok ? 0 : kExitFailed;
}

bool Succeeded(const QueryOutcome& result) {
  // Status 0 counts as success because it is what a plugin that never sets the field sends. So 0
  // and 204 pass and 404 fails, and a single undecodable frame or an error text fails the result
  // whatever its status.
  return result.answered && result.error.empty() && result.frame_errors.empty() &&
         (result.status == 0 || (result.status >= 200 && result.status < 300));
}

int RunQuery(const std::shared_ptr<grpc::Channel>& channel, const DataSourceConfig& config,
             const DriverOptions& options, const std::vector<QuerySpec>& queries) {
  QueryCallOutcome outcome = QueryData(channel, config, queries, std::chrono::seconds(options.call_timeout_seconds));
  bool ok = !outcome.failure;
  // Results with a refId nobody asked for count as well. A failed call has no results, so ok then
  // rests on outcome.failure alone.
  for (const QueryOutcome& result : outcome.results) ok = ok && Succeeded(result);

  if (options.json) {
    PrintJson(outcome.failure, [&outcome](JsonWriter& out) {
      out.Key("results").BeginArray();
      for (const QueryOutcome& result : outcome.results) {
        // An unanswered query still gets its object, with answered false, status 0 and an empty
        // frames array, so a reader can rely on those members. The members error and frameErrors
        // appear only when there is something to tell.
        out.BeginObject().Key("refId").String(result.refId).Key("answered").Bool(result.answered);
        out.Key("status").Int(result.status);
        if (!result.error.empty()) out.Key("error").String(result.error);
        out.Key("frames").BeginArray();
        for (const Frame& frame : result.frames) WriteFrameJson(out, frame);
        out.EndArray();
        if (!result.frame_errors.empty()) {
          out.Key("frameErrors").BeginArray();
          for (const std::string& e : result.frame_errors) out.String(e);
          out.EndArray();
        }
        out.EndObject();
      }
      out.EndArray();
    });
    return ok ? 0 : kExitFailed;
  }

  if (outcome.failure) {
    std::cout << "query call failed: " << DescribeFailure(*outcome.failure) << "\n";
    return kExitFailed;
  }
  // The row and width limits shape the text tables only; the JSON branch above does not use them.
  TableOptions table;
  table.max_rows = static_cast<size_t>(options.max_rows);
  table.max_width = static_cast<size_t>(options.max_width);
  for (const QueryOutcome& result : outcome.results) {
    if (!result.answered) {
      std::cout << result.refId << ": no result in the response\n\n";
      // The missing answer is already counted in ok, so skipping the rest does not hide it from
      // the exit status.
      continue;
    }
    std::cout << result.refId << ": status " << result.status;
    if (!result.error.empty()) std::cout << ", error: " << result.error;
    std::cout << "\n";
    for (const Frame& frame : result.frames) std::cout << FormatFrame(frame, table);
    // Each entry already begins with "frame N: ", so the line reads "undecodable frame 1: ...".
    for (const std::string& e : result.frame_errors) std::cout << "undecodable " << e << "\n";
    std::cout << "\n";
  }
  return ok ? 0 : kExitFailed;
}

int Run(int argc, char** argv) {
  Result<DriverOptions> parsed = ParseDriverOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) {
    std::cerr << "quarnix-host: " << parsed.error().message() << "\nRun quarnix-host --help for the options.\n";
    return kExitUsage;
  }
  DriverOptions& options = *parsed;
  if (options.help) {
    std::cout << kDriverUsage;
    return 0;
  }
  // Without --plugin or --address, the plugin executable of this build.
  if (options.plugin.empty() && options.address.empty()) options.plugin = QUARNIX_DEFAULT_PLUGIN;

  DataSourceConfig config;
  Result<std::string> settings = BuildSettingsDocument(options);
  if (!settings.ok()) {
    std::cerr << "quarnix-host: " << settings.error().message() << "\n";
    return kExitUsage;
  }
  config.jsonData = std::move(settings).value();
  // getenv returns null when the variable is unset, and that null is passed on, so ResolveToken
  // has to accept it.
  Result<std::string> token = ResolveToken(options, std::getenv("QUARN_TOKEN"));
  if (!token.ok()) {
    std::cerr << "quarnix-host: " << token.error().message() << "\n";
    return kExitUsage;
  }
  config.token = std::move(token).value();
  config.user_email = options.user_email;
  // The clock is read once, so both ends of the time range and the data source's update time refer
  // to the same instant.
  const int64_t now_ms = UnixMillis(Now());
  config.updated_ms = now_ms;

  std::vector<QuerySpec> queries;
  // Other commands do not look at the time arguments, so a bad --from or --to text is reported
  // here only for a query.
  if (options.command == "query") {
    Result<int64_t> from = ParseTimeArgument(options.from, now_ms);
    Result<int64_t> to = ParseTimeArgument(options.to, now_ms);
    // Both results must be checked before the loop below dereferences them. If both are bad, only
    // the error for `from` is printed.
    for (const Result<int64_t>* r : {&from, &to}) {
      if (!r->ok()) {
        std::cerr << "quarnix-host: " << r->error().message() << "\n";
        return kExitUsage;
      }
    }
    for (size_t i = 0; i < options.query_documents.size(); ++i) {
      // The letters follow the order of the documents, so the first is "A" and the second "B".
      // They are distinct, so QueryData reports every document separately.
      queries.push_back({RefIdForIndex(i), options.query_documents[i], *from, *to});
    }
  }

  // The function is called on the spot so that one Result holds either kind of plugin. The address
  // is tested first; an executable is started only when there is none.
  Result<std::unique_ptr<PluginProcess>> plugin = [&]() -> Result<std::unique_ptr<PluginProcess>> {
    if (!options.address.empty()) {
      return PluginProcess::Connect(options.address, std::chrono::seconds(options.start_timeout_seconds));
    }
    LaunchOptions launch;
    launch.executable = options.plugin;
    launch.extra_env = options.env;
    launch.multiplex = options.multiplex;
    launch.start_timeout = std::chrono::seconds(options.start_timeout_seconds);
    if (options.logs) {
      launch.log_sink = [](std::string_view line) {
        std::string text = StrCat(line, "\n");
        // Line and newline go out in one fwrite, so output from another thread cannot land between
        // them. Without the logs option the sink stays empty.
        std::fwrite(text.data(), 1, text.size(), stderr);
      };
    }
    return PluginProcess::Launch(launch);
  }();
  if (!plugin.ok()) {
    std::cerr << "quarnix-host: " << plugin.error().message() << "\n";
    return kExitFailed;
  }

  int status = options.command == "health" ? RunHealth((*plugin)->channel(), config, options)
                                           : RunQuery((*plugin)->channel(), config, options, queries);
  // Shutdown below may take ten seconds or more, so the results are pushed out first; they also
  // come before any message it causes on standard error.
  std::cout.flush();
  // Called here rather than left to the destructor, which drops the error. A plugin that ends
  // badly turns even a successful call into exit status 1. After Connect there is no process and
  // this returns at once.
  if (Error err = (*plugin)->Shutdown(std::chrono::seconds(10))) {
    std::cerr << "quarnix-host: " << err.message() << "\n";
    status = kExitFailed;
  }
  return status;
}

}  // namespace
}  // namespace quarnix::driver

int main(int argc, char** argv) { return quarnix::driver::Run(argc, argv); }
