// Fuzz target: the requests of every pluginv2 method through the protocol
// layer. The first input byte chooses the method; the protobuf library
// reads the rest as that method's request message, so that the fuzzer
// reaches every field of the messages. A request the library reads is
// decoded as its service would; a refused one must end its call with an
// error status.
//
// A QueryData request that decodes is answered with one result per query
// (a frame, or every other time an error), and the encoded answer must hold
// one entry per reference ID.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "backend.pb.h"
#include "fuzz/fuzz_support.h"
#include "host/protocol.h"

namespace quarnix {
namespace {

constexpr char kTarget[] = "protocol_fuzz";

void CheckRefused(const Error& error) {
  if (error.ok()) return;
  if (StatusFromError(error).ok()) fuzz::Fail(kTarget, "a refused request ends with status OK: " + error.message());
}

template <typename Request>
bool Parse(Request& request, const uint8_t* data, size_t size) {
  return request.ParseFromArray(data, static_cast<int>(size));
}

void QueryData(const uint8_t* data, size_t size) {
  pluginv2::QueryDataRequest wire;
  if (!Parse(wire, data, size)) return;
  Result<HostQueryRequest> request = DecodeQueryDataRequest(wire);
  if (!request.ok()) return CheckRefused(request.error());
  if (request->queries.size() != static_cast<size_t>(wire.queries_size())) fuzz::Fail(kTarget, "queries lost");
  HostQueryResponse response;
  for (size_t i = 0; i < request->queries.size(); ++i) {
    QueryResult& result = response[request->queries[i].refId];
    if (i % 2 == 0) {
      result.frames.push_back(std::make_unique<Frame>("frame"));
    } else {
      result.error = Error::New("query " + request->queries[i].json);
    }
  }
  pluginv2::QueryDataResponse out;
  Error encoded = EncodeQueryDataResponse(response, &out);
  if (!encoded.ok()) fuzz::Fail(kTarget, "the answer cannot be encoded: " + encoded.message());
  if (static_cast<size_t>(out.responses_size()) != response.size()) fuzz::Fail(kTarget, "answers lost");
}

template <typename Request>
void PluginContextOnly(const uint8_t* data, size_t size) {
  Request wire;
  if (!Parse(wire, data, size)) return;
  CheckRefused(DecodePluginContext(wire.plugincontext()).error());
}

void Run(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t method = data[0];
  ++data;
  --size;
  switch (method % 9) {
    case 0: return QueryData(data, size);
    case 1: {
      pluginv2::CheckHealthRequest wire;
      if (Parse(wire, data, size)) CheckRefused(DecodeCheckHealthRequest(wire).error());
      return;
    }
    case 2: return PluginContextOnly<pluginv2::CallResourceRequest>(data, size);
    case 3: return PluginContextOnly<pluginv2::SubscribeStreamRequest>(data, size);
    case 4: return PluginContextOnly<pluginv2::PublishStreamRequest>(data, size);
    case 5: return PluginContextOnly<pluginv2::RunStreamRequest>(data, size);
    case 6: {
      pluginv2::ConversionRequest wire;
      if (!Parse(wire, data, size)) return;
      CheckRefused(DecodePluginContext(wire.plugincontext()).error());
      CheckRefused(CheckConversionObjects(wire));
      return;
    }
    case 7: {
      // CollectMetrics reads nothing of its request.
      pluginv2::CollectMetricsRequest wire;
      (void)Parse(wire, data, size);
      return;
    }
    default: {
      // AdmissionControl is not served: the request is only read.
      pluginv2::AdmissionRequest wire;
      (void)Parse(wire, data, size);
      return;
    }
  }
}

}  // namespace
}  // namespace quarnix

// The protobuf library's complaints about the inputs it refuses (text that
// is not UTF-8) are not findings, and writing them slows the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnix::Run(data, size);
  return 0;
}
