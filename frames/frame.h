// Frame and Field: the tabular record in which query results travel to the
// host. A frame has a name, a reference ID and an ordered list of fields;
// each field holds values of one kind, fixed at creation.
//
// Storage is columnar so the Arrow encoder copies a column in one pass:
// fixed-width kinds keep their values in one contiguous little-endian array;
// String and Json keep one byte buffer plus row+1 32-bit offsets (so one
// field holds at most 2147483647 bytes of text); Bool keeps one
// byte per value; nullable kinds add one validity byte per value.
//
// Appending a value of the wrong kind, an absent value to a non-nullable
// field, or a row longer than the field list never crashes: the append is
// refused with an Error and the field is left unchanged.
//
// Frames and fields carry no lock: one task builds a frame, and nothing else
// touches it until that task has finished.
#ifndef QUARNIX_FRAMES_FRAME_H_
#define QUARNIX_FRAMES_FRAME_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/page_vector.h"
#include "base/result.h"

namespace quarnix {

// Field kinds with their fixed numbers. Odd numbers are non-nullable kinds;
// the even number after each is its nullable twin.
enum class FieldKind : int {
  kUnknown = 0,
  kInt8 = 1,
  kNullableInt8 = 2,
  kInt16 = 3,
  kNullableInt16 = 4,
  kInt32 = 5,
  kNullableInt32 = 6,
  kInt64 = 7,
  kNullableInt64 = 8,
  kUint8 = 9,
  kNullableUint8 = 10,
  kUint16 = 11,
  kNullableUint16 = 12,
  kUint32 = 13,
  kNullableUint32 = 14,
  kUint64 = 15,
  kNullableUint64 = 16,
  kFloat32 = 17,
  kNullableFloat32 = 18,
  kFloat64 = 19,
  kNullableFloat64 = 20,
  kString = 21,
  kNullableString = 22,
  kBool = 23,
  kNullableBool = 24,
  kTime = 25,
  kNullableTime = 26,
  kJson = 27,
  kNullableJson = 28,
  kEnum = 29,
  kNullableEnum = 30,
};

inline bool IsNullable(FieldKind k) { return static_cast<int>(k) % 2 == 0 && k != FieldKind::kUnknown; }
// The non-nullable kind of a kind (identity for non-nullable kinds).
inline FieldKind BaseKind(FieldKind k) { return IsNullable(k) ? static_cast<FieldKind>(static_cast<int>(k) - 1) : k; }
// The kind's name as written above without the "k" ("NullableFloat64");
// "Unknown" for numbers outside 0..30.
std::string_view FieldKindName(FieldKind k);
// Bytes per value in FixedBytes(): 1, 2, 4 or 8 for numeric, Time and Enum
// kinds, 1 for Bool, 0 for String, Json and Unknown.
size_t FieldKindWidth(FieldKind k);

class Field {
 public:
  // The most text bytes a field holds: the reach of a 32-bit offset.
  static constexpr size_t kMaxTextBytes = 2147483647;

  Field(std::string name, FieldKind kind, std::optional<std::map<std::string, std::string>> labels = std::nullopt);

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  FieldKind kind() const { return kind_; }
  const std::optional<std::map<std::string, std::string>>& labels() const;
  // Field config as JSON text; absent in every field this plugin builds.
  const std::optional<std::string>& config() const;
  void set_config(std::optional<std::string> json);

  size_t Len() const { return length_; }

  // Typed appends. Each checks the field's kind (its base kind for nullable
  // fields) and refuses a mismatch with an Error, leaving the field unchanged.
  Error AppendFloat64(double v);
  Error AppendFloat32(float v);
  Error AppendInt(int64_t v);    // Int8..Int64 (range-checked)
  Error AppendUint(uint64_t v);  // Uint8..Uint64 and Enum (range-checked)
  Error AppendBool(bool v);
  Error AppendString(std::string_view v);  // String and Json
  Error AppendTime(int64_t unix_nanos);
  // An absent value: only nullable kinds take it.
  Error AppendNull();

  // Bulk forms of the appends above, for column builders: the kind is checked
  // once per call and the values are copied in one pass. A mismatch refuses
  // the whole call and leaves the field unchanged.
  Error AppendFloat64s(std::span<const double> values);
  Error AppendBools(std::span<const bool> values);
  Error AppendTimes(std::span<const int64_t> unix_nanos);
  Error AppendStrings(std::span<const std::string_view> values);  // String and Json

  // Reserves room for `rows` more values (and `bytes` more text bytes).
  void Reserve(size_t rows, size_t bytes = 0);

  // Where a converter that has checked every value already writes `rows`
  // more present values in place (ExtendUnchecked). It must fill all of
  // them: `fixed` takes rows * FieldKindWidth bytes (numeric, Time, Enum
  // and Bool kinds, a Bool as one byte of 0 or 1); for String and Json,
  // `offsets` takes each value's end, counted from the start of the field's
  // text (TextBytes().size() before the call plus the bytes written so
  // far), and `text` the `text_bytes` bytes of the values.
  struct Extension {
    char* fixed = nullptr;
    int32_t* offsets = nullptr;
    char* text = nullptr;
  };
  // Fails, leaving the field unchanged, when the text would carry the field
  // past what 32-bit offsets reach.
  Result<Extension> ExtendUnchecked(size_t rows, size_t text_bytes);

  // For a converter that has checked every value and written a whole
  // column itself: an empty field takes over `rows` present values as they
  // stand, without a copy. `fixed` holds rows * FieldKindWidth bytes
  // (numeric, Time, Enum and Bool kinds); for String and Json `offsets`
  // holds rows + 1 ends from 0 to text.size() and `text` the bytes. Fails,
  // leaving the field unchanged, when the field is not empty or the text
  // would carry it past what 32-bit offsets reach.
  Error AdoptUnchecked(size_t rows, PageVector<char> fixed, PageVector<int32_t> offsets, PageVector<char> text);

  // Column access for the encoder and for tests.
  // The storage lives as long as the field and does not move while the
  // field is not changed.
  // Fixed-width values (numeric, Time, Enum): Len() * width bytes.
  std::string_view FixedBytes() const;
  // Bool: one byte (0 or 1) per value.
  std::string_view BoolBytes() const;
  // String and Json: the offsets (Len()+1 of them, starting at 0) and the bytes.
  std::span<const int32_t> Offsets() const { return offsets_; }
  std::string_view TextBytes() const { return {text_.data(), text_.size()}; }
  std::string_view TextAt(size_t row) const {
    return {text_.data() + offsets_[row], static_cast<size_t>(offsets_[row + 1] - offsets_[row])};
  }
  // Nullable kinds: one byte per value, 1 when present. Empty otherwise.
  std::span<const uint8_t> Validity() const { return validity_; }
  size_t NullCount() const { return null_count_; }

  // One value each, for the cell-by-cell readers (the other formats, tests);
  // the caller guarantees the kind and row.
  double Float64At(size_t row) const { return Load<double>(row); }
  bool BoolAt(size_t row) const { return fixed_[row] != 0; }
  int64_t TimeAt(size_t row) const { return Load<int64_t>(row); }

 private:
  template <typename T>
  T Load(size_t row) const {
    T v;
    std::memcpy(&v, fixed_.data() + row * sizeof v, sizeof v);
    return v;
  }

  Error CheckKind(FieldKind base) const;
  // Refuses text that would carry the field past what 32-bit offsets reach.
  Error CheckTextRoom(size_t more) const;
  void MarkPresent();
  void MarkPresent(size_t n);
  // The bulk append of fixed-width values of kind `base`.
  template <typename T>
  Error AppendFixedRun(FieldKind base, std::span<const T> values);

  std::string name_;
  FieldKind kind_;
  // Labels and config, which most fields lack, live apart so that a field
  // stays small: a frame's fields are allocated one by one, and results hold
  // many of them.
  struct Extras {
    std::optional<std::map<std::string, std::string>> labels;
    std::optional<std::string> config;
  };
  // Never changed once set, so copies of the field share it; null: no labels,
  // no config.
  std::shared_ptr<const Extras> extras_;
  size_t length_ = 0;
  // Large columns take whole pages (base/page_vector.h), so that the
  // encoder can hand them to the wire as they are.
  PageVector<char> fixed_;        // fixed-width values, Bool bytes
  PageVector<char> text_;         // String and Json bytes
  PageVector<int32_t> offsets_;   // String and Json offsets, as Arrow lays them out
  PageVector<uint8_t> validity_;  // nullable kinds only
  size_t null_count_ = 0;
};

class Frame {
 public:
  explicit Frame(std::string name = {}) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const std::string& refId() const { return ref_id_; }
  void SetRefID(std::string ref_id) { ref_id_ = std::move(ref_id); }
  // Frame metadata as JSON text; absent in every frame this plugin builds.
  const std::optional<std::string>& meta() const { return meta_; }
  void set_meta(std::optional<std::string> json) { meta_ = std::move(json); }

  // Fields in column order; an entry may be null (an absent field).
  std::vector<std::unique_ptr<Field>>& fields() { return fields_; }
  const std::vector<std::unique_ptr<Field>>& fields() const { return fields_; }
  Field* AddField(std::unique_ptr<Field> field);

  // 0 without fields, otherwise the length of the first field.
  size_t Rows() const;

  // The common field length, or the first failure:
  //   "frame's field at index %v is nil"
  //   "frame has different field lengths, field 0 is len %v but field %v is len %v"
  Result<size_t> CheckLengths() const;

 private:
  std::string name_;
  std::string ref_id_;
  std::optional<std::string> meta_;
  std::vector<std::unique_ptr<Field>> fields_;
};

}  // namespace quarnix

#endif  // QUARNIX_FRAMES_FRAME_H_
