// The plain records that the host protocol layer decodes from and encodes into
// the host's wire messages. The query and health logic works only on these;
// it never sees a protobuf message.
//
// Records are plain values: a call owns its decoded records, and whatever must
// outlive the call is copied. No internal synchronisation.
#ifndef QUARNIX_HOST_RECORDS_H_
#define QUARNIX_HOST_RECORDS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "frames/frame.h"

namespace quarnix {

using StringMap = std::map<std::string, std::string>;

// The host user on whose behalf a call runs.
struct HostUser {
  std::string login;
  std::string name;
  std::string email;
  std::string role;
};

// One data source's settings as the host sends them.
struct InstanceSettings {
  int64_t id = 0;
  std::string uid;
  std::string type;  // the plugin ID of the enclosing plugin context
  std::string name;
  std::string url;
  std::string user;
  std::string database;
  bool basicAuthEnabled = false;
  std::string basicAuthUser;
  std::string jsonData;               // the raw settings document, unparsed
  StringMap decryptedSecureJsonData;  // the secure values, already decrypted
  TimePoint updated{};                // lastUpdatedMS after the epoch
  std::string apiVersion;
};

// App settings are decoded but never read by this plugin.
struct AppInstanceSettings {
  std::string jsonData;
  StringMap decryptedSecureJsonData;
  TimePoint updated{};
  std::string apiVersion;
};

// The plugin context of a host call.
struct RequestContext {
  int64_t orgId = 0;
  std::string pluginId;
  std::string pluginVersion;
  std::optional<HostUser> user;
  std::optional<InstanceSettings> dataSourceInstanceSettings;
  std::optional<AppInstanceSettings> appInstanceSettings;
  StringMap grafanaConfig;  // host configuration, possibly empty
  std::optional<std::string> userAgent;
  std::string apiVersion;
};

struct TimeWindow {
  TimePoint from{};
  TimePoint to{};
};

struct HostQuery {
  std::string refId;
  std::string queryType;
  int64_t maxDataPoints = 0;
  std::chrono::milliseconds interval{0};
  TimeWindow timeRange;
  std::string json;  // the query's JSON document, raw bytes
};

struct HostQueryRequest {
  RequestContext pluginContext;
  StringMap headers;
  std::vector<HostQuery> queries;  // wire order
};

// The outcome of one query. Frames are owned by the result until encoded.
struct QueryResult {
  std::vector<std::unique_ptr<Frame>> frames;  // an absent entry is a null pointer
  Error error;                                 // ok when the query succeeded
  int status = 0;                              // 0 means not set
  std::string errorSource;                     // empty means not set
};

// Results filed by reference ID.
using HostQueryResponse = std::map<std::string, QueryResult>;

struct HealthRequest {
  RequestContext pluginContext;
  StringMap headers;
};

enum class HealthStatus : int { kUnknown = 0, kOk = 1, kError = 2 };

struct HealthResult {
  HealthStatus status = HealthStatus::kUnknown;
  std::string message;
  std::string jsonDetails;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_RECORDS_H_
