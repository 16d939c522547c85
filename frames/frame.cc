/*
 * Stores typed values column by column and groups the columns into frames. An append checks the
 * field's kind, and the range or text room where that applies, before it touches storage; it then
 * writes the value and has MarkPresent advance the validity bytes and the row count. Text goes to
 * a byte buffer plus end offsets, other values to one packed byte array. ExtendUnchecked and
 * AdoptUnchecked let a converter supply whole runs, leaving the values themselves to the caller.
 * Frame owns its fields, and CheckLengths confirms that they form a proper table.
 */
#include "frames/frame.h"

#include <bit>
#include <cstring>
#include <limits>

#include "base/strings.h"

namespace quarnix {

static_assert(std::endian::native == std::endian::little, "column buffers are kept in the wire's little-endian order");

namespace {

// Indexed by the kind's number, so the order must match FieldKind entry for entry.
constexpr std::string_view kKindNames[] = {
    "Unknown",        "Int8",    "NullableInt8",    "Int16",   "NullableInt16",   "Int32",  "NullableInt32",  "Int64",
    "NullableInt64",  "Uint8",   "NullableUint8",   "Uint16",  "NullableUint16",  "Uint32", "NullableUint32", "Uint64",
    "NullableUint64", "Float32", "NullableFloat32", "Float64", "NullableFloat64", "String", "NullableString", "Bool",
    "NullableBool",   "Time",    "NullableTime",    "Json",    "NullableJson",    "Enum",   "NullableEnum",
};

// An enum with an int base can hold any int, so the number is tested before it indexes the name
// table. A kind added after 30 needs this bound raised and a name appended.
bool ValidKind(FieldKind k) {
  const int n = static_cast<int>(k);
  return n >= 0 && n <= 30;
}

// Expects a base kind: kNullableString passed directly would give false, so callers go through
// BaseKind first.
bool IsText(FieldKind base) { return base == FieldKind::kString || base == FieldKind::kJson; }

void AppendText(PageVector<char>& out, std::string_view v) { out.append(v.data(), v.size()); }

}  // namespace

std::string_view FieldKindName(FieldKind k) { return ValidKind(k) ? kKindNames[static_cast<int>(k)] : kKindNames[0]; }

// Nullable kinds share the width of their base kind, since presence is kept in a separate column.
// Text kinds give 0 because their values have no fixed size.
size_t FieldKindWidth(FieldKind k) {
  switch (BaseKind(k)) {
    case FieldKind::kInt8:
    case FieldKind::kUint8:
    case FieldKind::kBool: return 1;
    case FieldKind::kInt16:
    case FieldKind::kUint16:
    case FieldKind::kEnum: return 2;
    case FieldKind::kInt32:
    case FieldKind::kUint32:
    case FieldKind::kFloat32: return 4;
    case FieldKind::kInt64:
    case FieldKind::kUint64:
    case FieldKind::kFloat64:
    case FieldKind::kTime: return 8;
    default: return 0;
  }
}

// A number outside the known kinds becomes Unknown, which every typed append refuses.
Field::Field(std::string name, FieldKind kind, std::optional<std::map<std::string, std::string>> labels)
    : name_(std::move(name)), kind_(ValidKind(kind) ? kind : FieldKind::kUnknown) {
  if (labels) extras_ = std::make_shared<const Extras>(Extras{std::move(labels), std::nullopt});
  // Row r spans offsets r to r + 1, so a text column starts with one offset before it has any row.
  if (IsText(BaseKind(kind_))) offsets_.push_back(0);
}

// The static empty value gives callers a valid reference when the field has no extras. A reference
// into the extras must not be held across set_config, which replaces them.
const std::optional<std::map<std::string, std::string>>& Field::labels() const {
  static const std::optional<std::map<std::string, std::string>> kNone;
  return extras_ != nullptr ? extras_->labels : kNone;
}

const std::optional<std::string>& Field::config() const {
  static const std::optional<std::string> kNone;
  return extras_ != nullptr ? extras_->config : kNone;
}

void Field::set_config(std::optional<std::string> json) {
  if (extras_ == nullptr && !json) return;
  // The shared block is copied, changed and swapped in rather than edited, so copies of this field
  // keep their old config. The labels are carried over with it.
  Extras extras = extras_ != nullptr ? *extras_ : Extras{};
  extras.config = std::move(json);
  extras_ = std::make_shared<const Extras>(std::move(extras));
}

// An Error tests true on failure, which is what the appends rely on to return early. Comparing
// base kinds lets a nullable field take the same values as its plain twin.
Error Field::CheckKind(FieldKind base) const {
  if (BaseKind(kind_) == base) return Error();
  return Error::New(StrCat("cannot append a ", FieldKindName(base), " value to field ", GoQuote(name_), " of kind ",
                           FieldKindName(kind_)));
}

// Runs after the value is stored, so that length_ and, for nullable kinds, validity_ stay in step
// with the data columns.
void Field::MarkPresent() {
  if (IsNullable(kind_)) validity_.push_back(1);
  ++length_;
}

void Field::MarkPresent(size_t n) {
  if (IsNullable(kind_)) validity_.append(n, 1);
  length_ += n;
}

Error Field::AppendFloat64(double v) {
  if (Error err = CheckKind(FieldKind::kFloat64)) return err;
  AppendBytes(fixed_, v);
  MarkPresent();
  return Error();
}

Error Field::AppendFloat32(float v) {
  if (Error err = CheckKind(FieldKind::kFloat32)) return err;
  AppendBytes(fixed_, v);
  MarkPresent();
  return Error();
}

// The limits are chosen by kind and tested before narrowing, so no value is cut short: 200 for an
// Int8 field exceeds 127 and is refused with nothing written. Unsigned kinds and Enum are refused
// here and belong to AppendUint.
Error Field::AppendInt(int64_t v) {
  const FieldKind base = BaseKind(kind_);
  int64_t lo = 0, hi = 0;
  switch (base) {
    case FieldKind::kInt8:
      lo = INT8_MIN;
      hi = INT8_MAX;
      break;
    case FieldKind::kInt16:
      lo = INT16_MIN;
      hi = INT16_MAX;
      break;
    case FieldKind::kInt32:
      lo = INT32_MIN;
      hi = INT32_MAX;
      break;
    case FieldKind::kInt64:
      lo = INT64_MIN;
      hi = INT64_MAX;
      break;
    default:
      return Error::New(
          StrCat("cannot append a signed integer value to field ", GoQuote(name_), " of kind ", FieldKindName(kind_)));
  }
  if (v < lo || v > hi) {
    return Error::New(
        StrCat("value ", v, " is out of range for field ", GoQuote(name_), " of kind ", FieldKindName(kind_)));
  }
  switch (base) {
    case FieldKind::kInt8: AppendBytes(fixed_, static_cast<int8_t>(v)); break;
    case FieldKind::kInt16: AppendBytes(fixed_, static_cast<int16_t>(v)); break;
    case FieldKind::kInt32: AppendBytes(fixed_, static_cast<int32_t>(v)); break;
    default: AppendBytes(fixed_, v); break;
  }
  MarkPresent();
  return Error();
}

Error Field::AppendUint(uint64_t v) {
  const FieldKind base = BaseKind(kind_);
  uint64_t hi = 0;
  switch (base) {
    case FieldKind::kUint8: hi = UINT8_MAX; break;
    // An Enum value is stored as a 16-bit number, so 65535 is accepted and 65536 refused.
    case FieldKind::kUint16:
    case FieldKind::kEnum: hi = UINT16_MAX; break;
    case FieldKind::kUint32: hi = UINT32_MAX; break;
    case FieldKind::kUint64: hi = UINT64_MAX; break;
    default:
      return Error::New(StrCat("cannot append an unsigned integer value to field ", GoQuote(name_), " of kind ",
                               FieldKindName(kind_)));
  }
  if (v > hi) {
    return Error::New(
        StrCat("value ", v, " is out of range for field ", GoQuote(name_), " of kind ", FieldKindName(kind_)));
  }
  // Going by width lets Enum share the 2-byte case with Uint16. The range test above makes each
  // cast exact.
  switch (FieldKindWidth(base)) {
    case 1: AppendBytes(fixed_, static_cast<uint8_t>(v)); break;
    case 2: AppendBytes(fixed_, static_cast<uint16_t>(v)); break;
    case 4: AppendBytes(fixed_, static_cast<uint32_t>(v)); break;
    default: AppendBytes(fixed_, v); break;
  }
  MarkPresent();
  return Error();
}

Error Field::AppendBool(bool v) {
  if (Error err = CheckKind(FieldKind::kBool)) return err;
  fixed_.push_back(v ? 1 : 0);
  MarkPresent();
  return Error();
}

Error Field::AppendString(std::string_view v) {
  const FieldKind base = BaseKind(kind_);
  if (!IsText(base)) {
    return Error::New(
        StrCat("cannot append a String value to field ", GoQuote(name_), " of kind ", FieldKindName(kind_)));
  }
  // The room is checked before anything is written: a refusal leaves both columns as they were,
  // and the offset cast below cannot overflow.
  if (Error err = CheckTextRoom(v.size())) return err;
  AppendText(text_, v);
  // Each row adds the end of its text: "ab" then "cde" gives the offsets 0, 2, 5.
  offsets_.push_back(static_cast<int32_t>(text_.size()));
  MarkPresent();
  return Error();
}

Error Field::AppendTime(int64_t unix_nanos) {
  if (Error err = CheckKind(FieldKind::kTime)) return err;
  AppendBytes(fixed_, unix_nanos);
  MarkPresent();
  return Error();
}

Error Field::AppendNull() {
  if (!IsNullable(kind_)) {
    return Error::New(
        StrCat("cannot append an absent value to field ", GoQuote(name_), " of kind ", FieldKindName(kind_)));
  }
  // An absent value still takes a place in the data columns, so that row numbers keep matching.
  // Text repeats the last offset, so "ab" then null gives 0, 2, 2; other kinds get zero bytes of
  // their width.
  if (IsText(BaseKind(kind_))) {
    offsets_.push_back(static_cast<int32_t>(text_.size()));
  } else {
    fixed_.append(FieldKindWidth(kind_), '\0');
  }
  validity_.push_back(0);
  ++null_count_;
  ++length_;
  return Error();
}

// Copies the values as raw bytes, so T must have the exact size and layout of the column's kind.
template <typename T>
Error Field::AppendFixedRun(FieldKind base, std::span<const T> values) {
  if (Error err = CheckKind(base)) return err;
  fixed_.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  MarkPresent(values.size());
  return Error();
}

Error Field::AppendFloat64s(std::span<const double> values) { return AppendFixedRun(FieldKind::kFloat64, values); }

Error Field::AppendBools(std::span<const bool> values) {
  static_assert(sizeof(bool) == 1, "a bool is stored as one byte, 0 or 1");
  return AppendFixedRun(FieldKind::kBool, values);
}

Error Field::AppendTimes(std::span<const int64_t> unix_nanos) { return AppendFixedRun(FieldKind::kTime, unix_nanos); }

Error Field::AppendStrings(std::span<const std::string_view> values) {
  if (!IsText(BaseKind(kind_))) {
    return Error::New(
        StrCat("cannot append a String value to field ", GoQuote(name_), " of kind ", FieldKindName(kind_)));
  }
  // The whole batch is summed first, so text that does not fit is refused before its first value
  // is written.
  size_t total = 0;
  for (std::string_view v : values) total += v.size();
  if (Error err = CheckTextRoom(total)) return err;
  for (std::string_view v : values) {
    AppendText(text_, v);
    offsets_.push_back(static_cast<int32_t>(text_.size()));
  }
  MarkPresent(values.size());
  return Error();
}

// Text is grown only after this check, so text_.size() stays within the limit and the subtraction
// cannot wrap. With 2147483640 bytes held, 7 more fit and 8 are refused.
Error Field::CheckTextRoom(size_t more) const {
  if (more > kMaxTextBytes - text_.size()) {
    return Error::New(
        StrCat("cannot append to field ", GoQuote(name_), ": its text would exceed ", kMaxTextBytes, " bytes"));
  }
  return Error();
}

// The text size is ignored for fixed-width kinds. Text kinds need one offset more than they have
// rows.
void Field::Reserve(size_t rows, size_t bytes) {
  const size_t want = length_ + rows;
  if (IsText(BaseKind(kind_))) {
    offsets_.reserve(want + 1);
    text_.reserve(text_.size() + bytes);
  } else {
    fixed_.reserve(want * FieldKindWidth(kind_));
  }
  if (IsNullable(kind_)) validity_.reserve(want);
}

Result<Field::Extension> Field::ExtendUnchecked(size_t rows, size_t text_bytes) {
  Extension extension;
  if (IsText(BaseKind(kind_))) {
    if (Error err = CheckTextRoom(text_bytes)) return err;
    // Only the new ends are added, one per row, because the previous last offset already marks
    // where the first new value starts.
    extension.offsets = offsets_.Extend(rows);
    extension.text = text_.Extend(text_bytes);
  } else {
    extension.fixed = fixed_.Extend(rows * FieldKindWidth(kind_));
  }
  // The rows count as present before the caller has written them, so the field must not be read
  // until they are filled. The returned pointers must be used before the field changes again.
  MarkPresent(rows);
  return extension;
}

// Takes over finished buffers, with both refusals placed before the first move. The row count
// comes from rows alone, so the caller must pass buffers that match it.
Error Field::AdoptUnchecked(size_t rows, PageVector<char> fixed, PageVector<int32_t> offsets, PageVector<char> text) {
  if (length_ != 0) return Error::New(StrCat("cannot take over columns for field ", GoQuote(name_), ": it has values"));
  if (IsText(BaseKind(kind_))) {
    if (Error err = CheckTextRoom(text.size())) return err;
    // This replaces the leading 0 stored by the constructor, so the adopted offsets must bring
    // their own.
    offsets_ = std::move(offsets);
    text_ = std::move(text);
  } else {
    fixed_ = std::move(fixed);
  }
  MarkPresent(rows);
  return Error();
}

std::string_view Field::FixedBytes() const { return {fixed_.data(), fixed_.size()}; }

// Bool values live in the fixed-width column, so this is the same view as FixedBytes.
std::string_view Field::BoolBytes() const { return {fixed_.data(), fixed_.size()}; }

// The returned pointer stays valid as more fields are added, because the vector moves the owning
// pointers and not the fields.
Field* Frame::AddField(std::unique_ptr<Field> field) {
  fields_.push_back(std::move(field));
  return fields_.back().get();
}

// Looks at the first field alone; CheckLengths is the one that finds uneven columns.
size_t Frame::Rows() const {
  if (fields_.empty() || fields_[0] == nullptr) return 0;
  return fields_[0]->Len();
}

// Stops at the first bad field in column order and gives 0 for a frame without fields.
Result<size_t> Frame::CheckLengths() const {
  size_t want = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const Field* f = fields_[i].get();
    // A field of kind Unknown has no value list: it counts as absent.
    if (f == nullptr || f->kind() == FieldKind::kUnknown) {
      return Error::New(StrCat("frame's field at index ", i, " is nil"));
    }
    if (i == 0) {
      want = f->Len();
    } else if (f->Len() != want) {
      // Lengths 3, 3, 2 are reported as field 0 being len 3 and field 2 being len 2.
      return Error::New(
          StrCat("frame has different field lengths, field 0 is len ", want, " but field ", i, " is len ", f->Len()));
    }
  }
  return want;
}

}  // namespace quarnix
