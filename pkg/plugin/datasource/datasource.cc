#include "pkg/plugin/datasource/datasource.h"

#include <chrono>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "pkg/models/settings/settings.h"
#include "pkg/plugin/pragma/pragma.h"

namespace quarnix {

// The limit goes to the limiter as given; with 0 no query ever gets a slot.
Datasource::Datasource(std::unique_ptr<QuarnClient> client, Logger logger, InstanceSettings settings,
                       int64_t maxConcurrency, LogColumnNames log_columns)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      settings_(std::move(settings)),
      log_columns_(std::move(log_columns)),
      semaphore_(maxConcurrency) {}

Result<std::shared_ptr<Instance>> NewDatasource(const Context&, const InstanceSettings& settings) {
  InstanceSettings copy = settings;
  Logger logger = DefaultLogger().Derive({"name", "quarn"});
  Result<PluginSettings> loaded = LoadPluginSettings(copy);
  // Written before the outcome is looked at, so failed loads are logged too.
  if (loaded.ok()) {
    const LogJson json{loaded->ToJson()};
    logger.Info("initializting datasource", {"settings", json});
  } else {
    logger.Info("initializting datasource", {"settings", nullptr});
    return Error::New(StrCat("error loading plugin settings: ", loaded.error().message()));
  }
  Result<std::unique_ptr<QuarnClient>> client =
      NewQuarnClient(loaded->Endpoint, loaded->Secrets.Token, loaded->Pragma, loaded->TimeoutSeconds);
  if (!client.ok()) {
    // Only the message of the inner error is kept, so callers see one flat text and no cause.
    return Error::New(StrCat("error creating quarn platform client: ", client.error().message()));
  }
  LogColumnNames log_columns{loaded->LogTimeField, loaded->LogMessageField, loaded->LogLevelField};
  return std::shared_ptr<Instance>(std::make_shared<Datasource>(std::move(*client), std::move(logger), std::move(copy),
                                                                loaded->MaxConcurrency, std::move(log_columns)));
}

HealthResult Datasource::CheckHealth(const Context&, const HealthRequest&, Error* error) {
  const TimePoint now = Now();
  // Both ends come from the same `now`, so the window is exactly 2000 ms wide; two clock reads
  // could make it wider.
  const SearchRequest search =
      NewSearchRequest(UnixMillis(now - std::chrono::seconds(2)), UnixMillis(now), kHealthCheckQuery, "");
  Result<QueryResponse> response = client_->SearchRequest(search);
  HealthResult result;
  if (!response.ok()) {
    result.status = HealthStatus::kError;
    result.message = "error executing health check";
    // The caller may pass null. On success *error is left as it was, so a reused Error keeps its
    // old value.
    if (error != nullptr) *error = response.error();
    return result;
  }
  result.status = HealthStatus::kOk;
  return result;
}

void Datasource::Dispose() { client_->Retire(); }

Result<std::string> Datasource::getPragma(const BackendQuery& query, std::string_view pluginVersion,
                                          std::string_view email) const {
  Result<std::string> component = getQueryPragma(query, client_->dsQueryPragma());
  if (!component.ok()) return component.error();
  Pragma pragma;
  pragma.component = std::move(*component);
  pragma.appName = std::string(kPragmaAppName);
  pragma.appVersion = std::string(pluginVersion);
  pragma.grafanaEmail = std::string(email);
  return pragma.String();
}

}  // namespace quarnix
