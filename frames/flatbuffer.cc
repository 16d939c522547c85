/*
 * Builds FlatBuffers bytes at the end of a string and reads such bytes back with bounds checks.
 * When writing, Table reports the positions of its inline slots, the object a slot refers to is
 * appended afterwards, and Link stores the distance between the two. When reading, Root leads
 * through At to a table, MemberPos looks a member up in the vtable, and Follow turns a stored
 * offset into a position. Tables and vectors of one buffer share a FlatInput, so a failed check
 * makes later lookups come back empty or default.
 */
#include "frames/flatbuffer.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "base/strings.h"

namespace quarnix {

FlatWriter::FlatWriter(std::string& out) : out_(out), base_(out.size()) {
  Put<uint32_t>(0);  // root offset, linked by the caller
}

// Adds zero bytes until size() + extra is a multiple of alignment. Align(8, 4) at size 10 sees 14
// % 8 = 6 and adds 2, so a 4-byte word written next ends at 16.
void FlatWriter::Align(size_t alignment, size_t extra) {
  const size_t rem = (size() + extra) % alignment;
  if (rem != 0) out_.append(alignment - rem, '\0');
}

size_t FlatWriter::Table(std::initializer_list<Member> members, size_t* slots) {
  // Members are laid out widest first, so each is naturally aligned once the
  // first is; the vtable maps ids to those inline positions.
  std::array<const Member*, 16> order{};
  size_t n = 0;
  uint16_t fields = 0;
  bool wide = false;
  assert(members.size() <= order.size());
  for (const Member& m : members) {
    assert(m.id < order.size());
    order[n++] = &m;
    // The vtable reaches up to the highest id, so an unused id below it still takes an entry.
    fields = std::max<uint16_t>(fields, m.id + 1);
    wide = wide || m.size == 8;
  }
  std::stable_sort(order.begin(), order.begin() + n,
                   [](const Member* a, const Member* b) { return a->size > b->size; });

  Align(2);
  const size_t vtable = size();
  const size_t vtable_size = 4 + 2 * static_cast<size_t>(fields);
  // The first member follows the 4-byte vtable offset, so a table with an 8-byte member must start
  // 4 past a multiple of 8. An 8-byte vtable at 4 puts the table at 12 and its wide member at 16.
  size_t table = vtable + vtable_size;
  while (table % 4 != 0 || (wide && table % 8 != 4)) ++table;

  std::array<uint16_t, 16> inline_pos{};
  size_t cur = 4;  // after the vtable offset
  for (size_t i = 0; i < n; ++i) {
    const size_t s = order[i]->size;
    while ((table + cur) % s != 0) ++cur;
    inline_pos[i] = static_cast<uint16_t>(cur);
    cur += s;
  }

  Put<uint16_t>(static_cast<uint16_t>(vtable_size));
  Put<uint16_t>(static_cast<uint16_t>(cur));
  // Ids without a member keep 0, which MemberPos reports as absent.
  std::array<uint16_t, 16> by_id{};
  for (size_t i = 0; i < n; ++i) by_id[order[i]->id] = inline_pos[i];
  for (uint16_t id = 0; id < fields; ++id) Put<uint16_t>(by_id[id]);
  out_.append(table - size(), '\0');

  // At subtracts this distance from the table's position, so it is positive for a vtable in front
  // of its table.
  Put<int32_t>(static_cast<int32_t>(table - vtable));
  for (size_t i = 0; i < n; ++i) {
    const Member& m = *order[i];
    out_.append(table + inline_pos[i] - size(), '\0');
    switch (m.size) {
      case 1: Put<uint8_t>(static_cast<uint8_t>(m.value)); break;
      case 2: Put<uint16_t>(static_cast<uint16_t>(m.value)); break;
      case 4: Put<uint32_t>(static_cast<uint32_t>(m.value)); break;
      default: Put<uint64_t>(m.value); break;
    }
  }
  // Sorting changed the order, so each member is found again by its address and its slot reported
  // where the caller listed it.
  size_t k = 0;
  for (const Member& m : members) {
    if (slots == nullptr) break;
    for (size_t i = 0; i < n; ++i) {
      if (order[i] == &m) slots[k] = table + inline_pos[i];
    }
    ++k;
  }
  return table;
}

size_t FlatWriter::String(std::string_view s) {
  Align(4);
  const size_t pos = size();
  // The length leaves out the closing NUL appended below.
  Put<uint32_t>(static_cast<uint32_t>(s.size()));
  out_.append(s);
  out_.push_back('\0');
  return pos;
}

size_t FlatWriter::OffsetVector(size_t n) {
  Align(4);
  const size_t pos = size();
  Put<uint32_t>(static_cast<uint32_t>(n));
  // Every slot holds 0 until Link fills it, and Follow rejects a 0 offset.
  out_.append(4 * n, '\0');
  return pos;
}

size_t FlatWriter::StructVector(const void* data, size_t n, size_t size) {
  Align(8, 4);  // the elements, after the length word, start 8-aligned
  const size_t pos = this->size();
  Put<uint32_t>(static_cast<uint32_t>(n));
  if (n > 0) out_.append(static_cast<const char*>(data), n * size);
  return pos;
}

void FlatWriter::Link(size_t slot, size_t target) {
  // The offset counts from the slot itself: slot 20 and target 32 store 12.
  const uint32_t rel = static_cast<uint32_t>(target - slot);
  std::memcpy(out_.data() + base_ + slot, &rel, sizeof rel);
}

bool FlatInput::Check(uint64_t pos, uint64_t n, std::string_view what) {
  if (!ok()) return false;
  // Testing pos first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow.
  if (pos > bytes.size() || n > bytes.size() - pos) {
    Fail(StrCat(what, " at ", pos, " runs past the end of ", bytes.size(), " bytes"));
    return false;
  }
  return true;
}

FlatTable FlatTable::Root(FlatInput& in) {
  if (!in.Check(0, 4, "root offset")) return {};
  return At(&in, in.Read<uint32_t>(0));
}

FlatTable FlatTable::At(FlatInput* in, uint64_t pos) {
  if (!in->Check(pos, 4, "table")) return {};
  // The distance is signed, so the vtable may lie on either side of the table; 64-bit arithmetic
  // lets a position before the buffer show up as negative.
  const int64_t vtable = static_cast<int64_t>(pos) - in->Read<int32_t>(pos);
  if (vtable < 0 || !in->Check(static_cast<uint64_t>(vtable), 4, "vtable")) {
    in->Fail(StrCat("vtable of the table at ", pos, " lies outside the buffer"));
    return {};
  }
  FlatTable t;
  t.in_ = in;
  t.pos_ = pos;
  t.vtable_ = static_cast<uint64_t>(vtable);
  t.vtable_size_ = in->Read<uint16_t>(t.vtable_);
  t.table_size_ = in->Read<uint16_t>(t.vtable_ + 2);
  // Both sizes must cover their own 4-byte headers, and vtable entries are 2 bytes wide. Checking
  // the whole vtable here lets MemberPos read entries without another check.
  if (t.vtable_size_ < 4 || t.vtable_size_ % 2 != 0 || t.table_size_ < 4 ||
      !in->Check(t.vtable_, t.vtable_size_, "vtable") || !in->Check(pos, t.table_size_, "table")) {
    in->Fail(StrCat("malformed vtable for the table at ", pos));
    return {};
  }
  return t;
}

uint32_t FlatTable::MemberPos(uint16_t id) const {
  if (in_ == nullptr || !in_->ok()) return 0;
  // Id 3 has its entry at 4 + 2 * 3 = 10, so the vtable needs at least 12 bytes. A shorter one
  // means the member is absent, which is not an error.
  const uint32_t entry = 4 + 2 * static_cast<uint32_t>(id);
  if (entry + 2 > vtable_size_) return 0;
  const uint16_t off = in_->Read<uint16_t>(vtable_ + entry);
  if (off != 0 && off < 4) {
    in_->Fail(StrCat("member ", id, " of the table at ", pos_, " overlaps its vtable offset"));
    return 0;
  }
  if (off >= table_size_) {
    in_->Fail(StrCat("member ", id, " of the table at ", pos_, " lies outside the table"));
    return 0;
  }
  return off;
}

uint64_t FlatTable::Follow(uint64_t slot) const {
  if (!in_->Check(slot, 4, "offset")) return 0;
  const uint32_t rel = in_->Read<uint32_t>(slot);
  // The 4 bytes checked here are the target's vtable offset or length word, so String and Vector
  // read the length directly. A valid target is above 0, which leaves 0 free to mean failure.
  if (rel == 0 || !in_->Check(slot + rel, 4, "referenced object")) {
    in_->Fail(StrCat("offset at ", slot, " does not point to an object"));
    return 0;
  }
  return slot + rel;
}

FlatTable FlatTable::Table(uint16_t id) const {
  const uint32_t off = MemberPos(id);
  if (off == 0) return {};
  const uint64_t target = Follow(pos_ + off);
  if (target == 0) return {};
  return At(in_, target);
}

std::optional<std::string_view> FlatTable::String(uint16_t id) const {
  const uint32_t off = MemberPos(id);
  if (off == 0) return std::nullopt;
  const uint64_t target = Follow(pos_ + off);
  if (target == 0) return std::nullopt;
  const uint32_t len = in_->Read<uint32_t>(target);
  if (!in_->Check(target + 4, len, "string")) return std::nullopt;
  // The view points into the input bytes and must not outlive them.
  return in_->bytes.substr(target + 4, len);
}

FlatVector FlatTable::Vector(uint16_t id, size_t element_size) const {
  FlatVector v;
  const uint32_t off = MemberPos(id);
  if (off == 0) return v;
  const uint64_t target = Follow(pos_ + off);
  if (target == 0) return v;
  const uint32_t n = in_->Read<uint32_t>(target);
  // The product is taken in 64 bits: 1073741824 elements of 4 bytes would wrap to 0 in 32. The
  // vector's members are set only after this check, so a refused vector stays not present.
  if (!in_->Check(target + 4, static_cast<uint64_t>(n) * element_size, "vector")) return v;
  v.in_ = in_;
  v.pos_ = target + 4;
  v.size_ = n;
  v.element_size_ = element_size;
  return v;
}

FlatTable FlatVector::TableAt(size_t i) const {
  if (in_ == nullptr || i >= size_ || !in_->ok()) return {};
  // This table exists only to give Follow its input; it has no vtable of its own.
  FlatTable holder;
  holder.in_ = in_;
  const uint64_t target = holder.Follow(pos_ + 4 * i);
  if (target == 0) return {};
  return FlatTable::At(in_, target);
}

std::string_view FlatVector::StructAt(size_t i) const {
  if (in_ == nullptr || i >= size_ || !in_->ok()) return {};
  // Vector already checked the full run of elements, so the index test above is enough.
  return in_->bytes.substr(pos_ + i * element_size_, element_size_);
}

}  // namespace quarnix
