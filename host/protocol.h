// The protocol layer: the only code that sees pluginv2 wire messages. It
// decodes request messages into the plain records of host/records.h, encodes
// the logic's results into response messages, and turns a failed call's Error
// into the gRPC status the host receives.
//
// Decoding rules worth knowing:
//   - absent maps decode as empty maps, absent messages as absent records;
//   - epoch milliseconds become nanosecond time points exactly; a value whose
//     nanosecond count does not fit in 64 bits (beyond about the years 1677
//     and 2262) is refused with an error, so the call ends before any logic
//     runs rather than working on a silently moved time;
//   - a request without a plugin context, or a query without a time range,
//     is refused with an error.
//
// All functions are stateless and thread-safe.
#ifndef QUARNIX_HOST_PROTOCOL_H_
#define QUARNIX_HOST_PROTOCOL_H_

#include <grpcpp/support/status.h>

#include <cstdint>
#include <string>

#include "backend.pb.h"
#include "base/error.h"
#include "base/result.h"
#include "host/records.h"

namespace quarnix {

// The nanosecond instant `ms` milliseconds after the Unix epoch, or an error
// naming `what` when that instant cannot be represented.
Result<TimePoint> TimeFromEpochMillis(int64_t ms, std::string_view what);

// The plugin context record; fails only when a time does not fit (see above).
Result<RequestContext> DecodePluginContext(const pluginv2::PluginContext& wire);

Result<HostQueryRequest> DecodeQueryDataRequest(const pluginv2::QueryDataRequest& wire);
Result<HealthRequest> DecodeCheckHealthRequest(const pluginv2::CheckHealthRequest& wire);

// Checks that every object of a conversion request is a query request in
// its JSON form: content type "application/json" and a JSON object (whose
// members are not read). Fails naming the first object that is not.
Error CheckConversionObjects(const pluginv2::ConversionRequest& wire);

// The HTTP-like status a failed query result is sent with when it carries
// none of its own: 504 for a time-out, 401 for a refused permission, 502 for
// a refused connection, else 500 (looking through wrapped causes while the
// answer is 500).
int HttpStatusFromError(const Error& error);

// Encodes every result into `out`. Frames with an empty reference ID take
// their entry's key first (the frames are changed). A result with a frame
// that cannot be encoded is sent without frames, with the encoder's error
// and status 500 (the result is changed so); the other results are not
// affected. Fails only when the response itself cannot be written.
Error EncodeQueryDataResponse(HostQueryResponse& response, pluginv2::QueryDataResponse* out);

// The two steps of EncodeQueryDataResponse for one result, for encoders
// that write the frames themselves: the result of a frame that cannot be
// encoded becomes that failure (no frames, the encoder's error, status 500);
// and the fields other than the frames (error, status, errorSource).
void FailResultFrames(QueryResult& result, const Error& encoding);
void EncodeResultFields(const QueryResult& result, pluginv2::DataResponse* out);

// Fails for a status outside unknown, ok and error.
Error EncodeHealthResult(const HealthResult& result, pluginv2::CheckHealthResponse* out);

// The gRPC status that ends a call whose handler or dispatch failed: the
// error's own gRPC code, else DEADLINE_EXCEEDED or CANCELLED when it is or
// wraps a context's deadline or cancellation, else UNKNOWN; the message is
// always the error's full text.
grpc::Status StatusFromError(const Error& error);

// The error a request refused by the decoder carries: gRPC code UNKNOWN.
Error MalformedRequest(std::string message);

}  // namespace quarnix

#endif  // QUARNIX_HOST_PROTOCOL_H_
