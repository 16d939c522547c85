/*
 * Packs frame headers into wire bytes and back by shifts, whatever the host's byte order; version
 * and type pass unchecked, for HandleHeaderLocked to reject.
 */
#include "host/serving/session/frame.h"

namespace quarnix::session {

HeaderBytes EncodeHeader(const FrameHeader& header) {
  HeaderBytes out;
  out[0] = header.version;
  out[1] = header.type;
  out[2] = static_cast<uint8_t>(header.flags >> 8);
  out[3] = static_cast<uint8_t>(header.flags);
  for (int i = 0; i < 4; ++i) {
    // The shift runs 24, 16, 8, 0, so the highest byte goes first.
    out[4 + i] = static_cast<uint8_t>(header.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(header.length >> (24 - 8 * i));
  }
  return out;
}

FrameHeader DecodeHeader(const uint8_t* bytes) {
  auto u32 = [](const uint8_t* p) {
    // Widened before the shift: promoted to int, a byte of 0x80 or more would reach the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  FrameHeader header;
  header.version = bytes[0];
  header.type = bytes[1];
  header.flags = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  header.stream_id = u32(bytes + 4);
  header.length = u32(bytes + 8);
  return header;
}

}  // namespace quarnix::session
