// The frames of the multiplexed session: what travels on the host's one
// connection when many byte streams share it.
//
// Every frame starts with a 12-byte header, all numbers big-endian:
//
//   offset 0  version    always 0
//          1  type       FrameType
//          2  flags      kFlagSyn | kFlagAck | kFlagFin | kFlagRst
//          4  stream ID  0 for pings and go-aways
//          8  length     data: the payload bytes after the header;
//                        window update: the increment; ping: an opaque
//                        value; go-away: the reason
//
// Only data frames carry a payload. The host, in the client role, numbers
// the streams it opens 1, 3, 5, ...; we would number ours 2, 4, 6, ... but
// open none.
//
// Everything here is a pure function or a constant; any thread may use it.
#ifndef QUARNIX_HOST_SERVING_SESSION_FRAME_H_
#define QUARNIX_HOST_SERVING_SESSION_FRAME_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarnix::session {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kProtocolVersion = 0;

enum class FrameType : uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};
// The highest type a header may name.
inline constexpr uint8_t kMaxFrameType = 3;

inline constexpr uint16_t kFlagSyn = 1;  // opens a stream, or asks a ping's answer
inline constexpr uint16_t kFlagAck = 2;  // accepts a stream, or answers a ping
inline constexpr uint16_t kFlagFin = 4;  // the sender's half of the stream ends
inline constexpr uint16_t kFlagRst = 8;  // the stream ends at once

// The reasons of a go-away frame.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

// The window of every stream in both directions, at its start and at most:
// the bytes a sender may have sent and the receiver not yet read.
inline constexpr uint32_t kMaxStreamWindow = 256 * 1024;

struct FrameHeader {
  uint8_t version = kProtocolVersion;
  uint8_t type = 0;  // a FrameType when valid; any byte as received
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool Has(uint16_t flag) const { return (flags & flag) != 0; }
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

HeaderBytes EncodeHeader(const FrameHeader& header);
FrameHeader DecodeHeader(const uint8_t* bytes);  // reads kHeaderSize bytes

// A header of the current version.
inline FrameHeader MakeHeader(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  return FrameHeader{kProtocolVersion, static_cast<uint8_t>(type), flags, stream_id, length};
}

}  // namespace quarnix::session

#endif  // QUARNIX_HOST_SERVING_SESSION_FRAME_H_
