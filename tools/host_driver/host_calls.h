// The two host calls the driver makes, CheckHealth and QueryData of the
// host's plugin protocol, built the way the host builds them: a plugin
// context naming one data source (its plain settings document, the secure
// token, an update time) and, for queries, one DataQuery per query with its
// reference ID, time range and JSON document.
//
// Results come back as plain records: the frames already decoded from their
// Arrow encoding, so callers never see a protobuf message.
//
// Thread-safety: the functions may run concurrently on one channel.
#ifndef QUARNIX_TOOLS_HOST_DRIVER_HOST_CALLS_H_
#define QUARNIX_TOOLS_HOST_DRIVER_HOST_CALLS_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "frames/frame.h"

namespace quarnix::driver {

// The data source and the caller, as the host describes them in every call.
struct DataSourceConfig {
  std::string jsonData;  // the plain settings document, sent unchanged
  std::string token;     // the secure value "token"; never printed
  int64_t id = 1;
  std::string uid = "quarnix";
  std::string name = "Quarnix";
  int64_t updated_ms = 0;
  std::string pluginId = std::string(kPluginId);
  std::string pluginVersion = std::string(kPluginVersion);
  std::string user_email;  // when set, the call names a user with this address
};

struct QuerySpec {
  std::string refId;
  std::string json;  // the query document
  int64_t from_ms = 0;
  int64_t to_ms = 0;
};

// A failed call: the gRPC status code, its name and message.
struct CallFailure {
  int code = 0;
  std::string code_name;
  std::string message;
};

struct HealthOutcome {
  std::optional<CallFailure> failure;  // the call ended with a status
  std::string status;                  // "UNKNOWN", "OK" or "ERROR" when it answered
  std::string message;
  std::string jsonDetails;
};

struct QueryOutcome {
  std::string refId;
  int status = 0;
  std::string error;
  std::vector<Frame> frames;
  std::vector<std::string> frame_errors;  // frames that could not be decoded
  bool answered = true;                   // false: the response had no entry for refId
};

struct QueryCallOutcome {
  std::optional<CallFailure> failure;
  std::vector<QueryOutcome> results;  // in request order, then unrequested refIds
};

HealthOutcome CheckHealth(const std::shared_ptr<grpc::Channel>& channel, const DataSourceConfig& config,
                          std::chrono::milliseconds timeout);

QueryCallOutcome QueryData(const std::shared_ptr<grpc::Channel>& channel, const DataSourceConfig& config,
                           const std::vector<QuerySpec>& queries, std::chrono::milliseconds timeout);

// "A", "B", ... "Z", "AA", "AB", ... for the query at `index` (from 0).
std::string RefIdForIndex(size_t index);

}  // namespace quarnix::driver

#endif  // QUARNIX_TOOLS_HOST_DRIVER_HOST_CALLS_H_
