// A minimal FlatBuffers writer and a bounds-checked FlatBuffers reader, just
// enough for the Arrow IPC metadata tables (Message, Schema, Field,
// RecordBatch, Footer).
//
// FlatWriter writes front to back straight into the caller's output buffer: a
// table is written first with empty offset slots, and the objects it refers to
// follow it and are linked in afterwards (FlatBuffers offsets point forward, so
// a parent always precedes its children). Each table's vtable sits just before
// the table. Positions are relative to the start of the flatbuffer, which must
// lie at an 8-aligned position of the output so that 8-byte members and
// struct vectors are aligned in the file too.
//
// FlatTable and FlatVector read tables and vectors from untrusted bytes: every
// offset is checked against the buffer, and the first violation is recorded
// in the shared FlatInput and turns every later read into a default value, so
// a caller checks once, after reading what it needs.
//
// Not thread-safe; one writer or reader per buffer.
#ifndef QUARNIX_FRAMES_FLATBUFFER_H_
#define QUARNIX_FRAMES_FLATBUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quarnix {

class FlatWriter {
 public:
  // One inline member of a table: a scalar of `size` bytes (1, 2, 4 or 8)
  // with `value`, or an offset to an object written later (Link).
  struct Member {
    uint16_t id;
    uint8_t size;
    bool is_offset;
    uint64_t value;
  };
  static Member Scalar(uint16_t id, uint8_t size, uint64_t value) { return {id, size, false, value}; }
  static Member Offset(uint16_t id) { return {id, 4, true, 0}; }

  // Starts a flatbuffer at the end of `out` (whose size must be a multiple of
  // 8) with its root offset slot.
  explicit FlatWriter(std::string& out);

  // The root offset slot; link it to the root table.
  size_t root_slot() const { return 0; }

  // Writes a vtable and its table with the given members. Stores the position
  // of each member's slot in `slots` (in the order given) and returns the
  // table's position.
  size_t Table(std::initializer_list<Member> members, size_t* slots);
  // Writes a string; returns its position.
  size_t String(std::string_view s);
  // Writes a vector of `n` offset slots (slot i at VectorSlot(pos, i)).
  size_t OffsetVector(size_t n);
  static size_t VectorSlot(size_t vector_pos, size_t i) { return vector_pos + 4 + 4 * i; }
  // Writes a vector of `n` structs of `size` bytes each, 8-aligned, copied
  // from `data`.
  size_t StructVector(const void* data, size_t n, size_t size);

  // Points the offset slot at `slot` to the object at `target` (after it).
  void Link(size_t slot, size_t target);

  // Current end of the flatbuffer, relative to its start.
  size_t size() const { return out_.size() - base_; }

 private:
  void Align(size_t alignment, size_t extra = 0);
  template <typename T>
  void Put(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out_.append(b, sizeof(T));
  }

  std::string& out_;
  size_t base_;
};

// The bytes of one flatbuffer and the first violation found in them.
struct FlatInput {
  std::string_view bytes;
  std::string error;  // empty while everything read was in bounds

  bool ok() const { return error.empty(); }
  void Fail(std::string why) {
    if (error.empty()) error = std::move(why);
  }
  // True when [pos, pos+n) lies inside the bytes; otherwise records `what`.
  bool Check(uint64_t pos, uint64_t n, std::string_view what);
  template <typename T>
  T Read(uint64_t pos) const {
    T v;
    std::memcpy(&v, bytes.data() + pos, sizeof(T));
    return v;
  }
};

class FlatVector;

class FlatTable {
 public:
  FlatTable() = default;
  // The root table of `in`.
  static FlatTable Root(FlatInput& in);

  bool present() const { return in_ != nullptr; }
  bool Has(uint16_t id) const { return MemberPos(id) != 0; }

  template <typename T>
  T Get(uint16_t id, T fallback) const {
    const uint32_t pos = MemberPos(id);
    if (pos == 0 || !in_->Check(pos_ + pos, sizeof(T), "table member")) return fallback;
    return in_->Read<T>(pos_ + pos);
  }
  FlatTable Table(uint16_t id) const;
  std::optional<std::string_view> String(uint16_t id) const;
  // A vector whose elements take `element_size` bytes each (4 for tables).
  FlatVector Vector(uint16_t id, size_t element_size) const;

 private:
  friend class FlatVector;
  static FlatTable At(FlatInput* in, uint64_t pos);
  // The member's offset inside the table, 0 when absent.
  uint32_t MemberPos(uint16_t id) const;
  // Follows the offset stored at absolute position `slot`; 0 on failure.
  uint64_t Follow(uint64_t slot) const;

  FlatInput* in_ = nullptr;
  uint64_t pos_ = 0;
  uint64_t vtable_ = 0;
  uint16_t vtable_size_ = 0;
  uint16_t table_size_ = 0;
};

class FlatVector {
 public:
  bool present() const { return in_ != nullptr; }
  size_t size() const { return size_; }
  FlatTable TableAt(size_t i) const;
  // The bytes of element i (struct vectors).
  std::string_view StructAt(size_t i) const;

 private:
  friend class FlatTable;
  FlatInput* in_ = nullptr;
  uint64_t pos_ = 0;  // first element
  size_t size_ = 0;
  size_t element_size_ = 0;
};

}  // namespace quarnix

#endif  // QUARNIX_FRAMES_FLATBUFFER_H_
