// Protocol Buffers wire format, written by hand where building the generated
// message first would cost more than the encoding itself (hot paths that
// send many small messages or one very large one).
//
// ProtoWriter appends fields to a string in the order they are written; the
// caller writes them in field-number order and leaves out proto3 defaults
// where the generated code would, so the bytes equal what the generated
// code's serializer makes. A nested message is opened with Begin and closed
// with End, which writes its length in front of it (one byte is set aside;
// a longer length moves the message's bytes up). The string grows ahead of
// the writing, in large steps, and is cut to size at the end.
//
// Thread-safety: a ProtoWriter is used by one thread at a time.
#ifndef QUARNIX_BASE_PROTO_WIRE_H_
#define QUARNIX_BASE_PROTO_WIRE_H_

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quarnix {

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

class ProtoWriter {
 public:
  enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

  // Appends to `out`, or writes over it from `at`. `out` holds room beyond
  // the bytes written until Finish cuts it to them; a buffer reused for
  // many messages can skip that and keep its room (and its pages) instead.
  explicit ProtoWriter(std::string* out) : out_(out), pos_(out->size()) {}
  ProtoWriter(std::string* out, size_t at) : out_(out), pos_(at) {}
  ProtoWriter(const ProtoWriter&) = delete;
  ProtoWriter& operator=(const ProtoWriter&) = delete;

  void Finish() { out_->resize(pos_); }
  // The bytes written: out[at, size()).
  size_t size() const { return pos_; }

  void Tag(uint32_t field, WireType type) {
    Room(kMaxVarint);
    PutVarint(uint64_t{field} << 3 | type);
  }

  // Fields as proto3 writes them: a zero or empty value is left out.
  void Varint(uint32_t field, uint64_t value) {
    if (value != 0) ForceVarint(field, value);
  }
  void Fixed64(uint32_t field, uint64_t value) {
    if (value != 0) ForceFixed64(field, value);
  }
  void Fixed32(uint32_t field, uint32_t value) {
    if (value == 0) return;
    Tag(field, kFixed32);
    PutLittleEndian(value, 4);
  }
  void Bytes(uint32_t field, std::string_view value) {
    if (!value.empty()) ForceBytes(field, value);
  }

  // Fields written whatever their value: members of a oneof.
  void ForceVarint(uint32_t field, uint64_t value) {
    Room(2 * kMaxVarint);
    PutVarint(uint64_t{field} << 3 | kVarint);
    PutVarint(value);
  }
  void ForceFixed64(uint32_t field, uint64_t value) {
    Tag(field, kFixed64);
    PutLittleEndian(value, 8);
  }
  void ForceDouble(uint32_t field, double value) { ForceFixed64(field, std::bit_cast<uint64_t>(value)); }
  void ForceBytes(uint32_t field, std::string_view value) {
    Room(2 * kMaxVarint + value.size());
    PutVarint(uint64_t{field} << 3 | kLengthDelimited);
    PutVarint(value.size());
    if (!value.empty()) std::memcpy(out_->data() + pos_, value.data(), value.size());
    pos_ += value.size();
  }

  // A nested message: Begin returns the mark that its End takes.
  size_t Begin(uint32_t field) {
    Tag(field, kLengthDelimited);
    Room(1);
    ++pos_;
    return pos_;
  }
  void End(size_t mark) {
    const size_t length = pos_ - mark;
    const size_t extra = VarintSize(length) - 1;
    if (extra > 0) {
      Room(extra);
      std::memmove(out_->data() + mark + extra, out_->data() + mark, length);
      pos_ += extra;
    }
    WriteVarint(out_->data() + mark - 1, length);
  }

 private:
  static constexpr size_t kMaxVarint = 10;

  // Makes room for `n` more bytes.
  void Room(size_t n) {
    if (pos_ + n > out_->size()) out_->resize(std::max(2 * out_->size(), pos_ + n + 256));
  }
  // Writes `v` at `at`; returns the end of what it wrote.
  static char* WriteVarint(char* at, uint64_t v) {
    while (v >= 0x80) {
      *at++ = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    *at++ = static_cast<char>(v);
    return at;
  }
  void PutVarint(uint64_t v) { pos_ = static_cast<size_t>(WriteVarint(out_->data() + pos_, v) - out_->data()); }
  void PutLittleEndian(uint64_t value, int bytes) {
    Room(8);
    char* at = out_->data() + pos_;
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(value >> (8 * i));
    pos_ += static_cast<size_t>(bytes);
  }

  std::string* out_;
  size_t pos_;  // the end of what is written
};

}  // namespace quarnix

#endif  // QUARNIX_BASE_PROTO_WIRE_H_
