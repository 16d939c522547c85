// QueryDataWire is the QueryDataResponse of a call as the bytes that go on
// the wire, built around the frames' Arrow files without copying their
// columns (frames/arrow.h, EncodeFramePieces): the message is encoded as
// EncodeQueryDataResponse encodes it, but without its frames; protobuf writes
// each DataResponse's other fields, and the frames' length-delimited fields,
// the map entries around them and the frames' bytes are written here, in
// the order protobuf writes them (a map's entries in its iteration order, a
// DataResponse's frames, field 1, before its other fields). The bytes are
// therefore the very bytes protobuf's serialization of
// EncodeQueryDataResponse's message gives, which the tests compare.
//
// gRPC takes the bytes as a byte buffer whose slices point into the
// response's own memory (ToByteBuffer); the last slice released frees the
// frames. A large answer so reaches the socket without the two copies a
// serialized message costs (the Arrow file, then the message).
//
// Thread-compatible: one thread builds and hands over a response.
#ifndef QUARNIX_HOST_QUERY_DATA_WIRE_H_
#define QUARNIX_HOST_QUERY_DATA_WIRE_H_

#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "host/records.h"

namespace quarnix {

class QueryDataWire {
 public:
  // Encodes `response`, which the result keeps: its frames are the bytes.
  // Results change as EncodeQueryDataResponse changes them. Fails only when
  // the message is too large for protobuf (2 GiB), with the status text gRPC
  // gives a message it cannot serialize.
  static Result<QueryDataWire> Encode(HostQueryResponse response);

  // The message's length.
  size_t size() const { return size_; }

  // The bytes, piece by piece, joined in order (for tests).
  std::string Joined() const;

  // The bytes as a byte buffer whose slices keep this response's memory
  // alive; the object is empty afterwards.
  grpc::ByteBuffer ToByteBuffer() &&;

 private:
  struct Holder;
  QueryDataWire() = default;

  std::shared_ptr<Holder> holder_;
  std::vector<std::string_view> pieces_;  // into holder_'s memory
  size_t size_ = 0;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_QUERY_DATA_WIRE_H_
