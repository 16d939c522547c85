#include "frames/arrow.h"

#include <cstring>
#include <limits>
#include <utility>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/trace_events.h"
#include "frames/arrow_format.h"
#include "frames/flatbuffer.h"

namespace quarnix {

namespace af = arrow_format;

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }
size_t BitmapBytes(size_t n) { return (n + 7) / 8; }

enum class Layout { kFixed, kBool, kText };

Layout LayoutOf(FieldKind kind) {
  switch (BaseKind(kind)) {
    case FieldKind::kBool: return Layout::kBool;
    case FieldKind::kString:
    case FieldKind::kJson: return Layout::kText;
    default: return Layout::kFixed;
  }
}

// What the schema says about one field, prepared before anything is written.
struct FieldPlan {
  const Field* field;
  std::string labels_json;  // valid when the field has labels
  Pair metadata[3];
  size_t metadata_count = 0;
  bool write_validity = false;  // the field has absent values
};

std::string LabelsJson(const std::map<std::string, std::string>& labels) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : labels) w.Key(k).String(v);
  w.EndObject();
  return out;
}

// Writes a vector of key/value tables; `pairs` are already sorted by key.
size_t WriteKeyValues(FlatWriter& w, const Pair* pairs, size_t n) {
  const size_t vec = w.OffsetVector(n);
  for (size_t i = 0; i < n; ++i) {
    size_t slots[2];
    const size_t kv =
        w.Table({FlatWriter::Offset(af::key_value::kKey), FlatWriter::Offset(af::key_value::kValue)}, slots);
    w.Link(FlatWriter::VectorSlot(vec, i), kv);
    w.Link(slots[0], w.String(pairs[i].first));
    w.Link(slots[1], w.String(pairs[i].second));
  }
  return vec;
}

uint8_t TypeId(FieldKind kind) {
  switch (BaseKind(kind)) {
    case FieldKind::kFloat32:
    case FieldKind::kFloat64: return af::kTypeFloatingPoint;
    case FieldKind::kString: return af::kTypeUtf8;
    case FieldKind::kJson: return af::kTypeBinary;
    case FieldKind::kBool: return af::kTypeBool;
    case FieldKind::kTime: return af::kTypeTimestamp;
    default: return af::kTypeInt;
  }
}

size_t WriteType(FlatWriter& w, FieldKind kind) {
  using M = FlatWriter;
  const FieldKind base = BaseKind(kind);
  switch (TypeId(kind)) {
    case af::kTypeFloatingPoint:
      return w.Table({M::Scalar(af::floating_point::kPrecision, 2,
                                base == FieldKind::kFloat32 ? af::kPrecisionSingle : af::kPrecisionDouble)},
                     nullptr);
    case af::kTypeTimestamp: return w.Table({M::Scalar(af::timestamp::kUnit, 2, af::kNanosecond)}, nullptr);
    case af::kTypeInt: {
      const bool is_signed = base == FieldKind::kInt8 || base == FieldKind::kInt16 || base == FieldKind::kInt32 ||
                             base == FieldKind::kInt64;
      return w.Table({M::Scalar(af::int_type::kBitWidth, 4, 8 * FieldKindWidth(kind)),
                      M::Scalar(af::int_type::kIsSigned, 1, is_signed ? 1 : 0)},
                     nullptr);
    }
    default:  // Utf8, Binary and Bool have no members
      return w.Table({}, nullptr);
  }
}

size_t WriteField(FlatWriter& w, const FieldPlan& plan) {
  using M = FlatWriter;
  const Field& f = *plan.field;
  size_t slots[6];
  const size_t table =
      w.Table({M::Offset(af::field::kName), M::Scalar(af::field::kNullable, 1, IsNullable(f.kind()) ? 1 : 0),
               M::Scalar(af::field::kTypeType, 1, TypeId(f.kind())), M::Offset(af::field::kType),
               M::Offset(af::field::kChildren), M::Offset(af::field::kCustomMetadata)},
              slots);
  w.Link(slots[0], w.String(f.name()));
  w.Link(slots[3], WriteType(w, f.kind()));
  w.Link(slots[4], w.OffsetVector(0));
  w.Link(slots[5], WriteKeyValues(w, plan.metadata, plan.metadata_count));
  return table;
}

struct SchemaPlan {
  std::vector<FieldPlan> fields;
  Pair metadata[3];
  size_t metadata_count = 0;
};

size_t WriteSchema(FlatWriter& w, const SchemaPlan& plan) {
  using M = FlatWriter;
  size_t slots[3];
  const size_t table = w.Table({M::Scalar(af::schema::kEndianness, 2, af::kLittleEndian),
                                M::Offset(af::schema::kFields), M::Offset(af::schema::kCustomMetadata)},
                               slots);
  const size_t fields = w.OffsetVector(plan.fields.size());
  w.Link(slots[1], fields);
  for (size_t i = 0; i < plan.fields.size(); ++i) {
    w.Link(FlatWriter::VectorSlot(fields, i), WriteField(w, plan.fields[i]));
  }
  w.Link(slots[2], WriteKeyValues(w, plan.metadata, plan.metadata_count));
  return table;
}

// Column buffers smaller than this are copied into the pieces' own bytes
// rather than pointed at: a piece of its own costs its sender more than that.
constexpr size_t kMinReferencedBytes = 16 * 1024;

// Where a file is written: all of it into `written` (EncodeFrameInto), or
// the encoder's own bytes into `written` and the frame's large column
// buffers as pieces that point at them (EncodeFramePieces). Positions are
// file positions, counting the pointed-at buffers too.
class FileOutput {
 public:
  explicit FileOutput(std::string& written, std::vector<ArrowPieces::Piece>* pieces = nullptr)
      : written_(written), pieces_(pieces) {}

  std::string& written() { return written_; }
  size_t position() const { return referenced_ + written_.size(); }
  void PadTo8() { written_.append(Pad8(position()) - position(), '\0'); }

  // Whether AppendBuffer copies a buffer of `bytes` into written().
  bool Copies(size_t bytes) const { return pieces_ == nullptr || bytes < kMinReferencedBytes; }

  // Appends a buffer of the frame, which outlives the output.
  void AppendBuffer(std::string_view bytes) {
    if (Copies(bytes.size())) {
      written_.append(bytes);
      return;
    }
    Seal();
    pieces_->push_back({bytes.data(), 0, bytes.size()});
    referenced_ += bytes.size();
  }

  // Ends the pieces with the bytes written since the last buffer.
  void Seal() {
    if (pieces_ != nullptr && written_.size() > sealed_) {
      pieces_->push_back({nullptr, sealed_, written_.size() - sealed_});
      sealed_ = written_.size();
    }
  }

 private:
  std::string& written_;
  std::vector<ArrowPieces::Piece>* pieces_;
  size_t referenced_ = 0;  // bytes of the pointed-at buffers
  size_t sealed_ = 0;      // written_ up to here is in pieces_
};

template <typename T>
void PutAt(std::string& out, size_t pos, T v) {
  std::memcpy(out.data() + pos, &v, sizeof v);
}

// Writes one framed message whose Message table has the given header, made
// by `header`; returns the length of marker, length word, metadata and
// padding together. A message starts at an 8-aligned file position, and its
// padding is counted from there.
template <typename HeaderFn>
size_t WriteMessage(FileOutput& file, uint8_t header_type, int64_t body_length, HeaderFn&& header) {
  using M = FlatWriter;
  std::string& out = file.written();
  const size_t start = out.size();
  out.append(8, '\0');
  PutAt<uint32_t>(out, start, af::kContinuation);
  FlatWriter w(out);
  size_t slots[4];
  const size_t message = w.Table(
      {M::Scalar(af::message::kVersion, 2, af::kMetadataV5), M::Scalar(af::message::kHeaderType, 1, header_type),
       M::Offset(af::message::kHeader), M::Scalar(af::message::kBodyLength, 8, static_cast<uint64_t>(body_length))},
      slots);
  w.Link(w.root_slot(), message);
  w.Link(slots[2], header(w));
  file.PadTo8();
  PutAt<int32_t>(out, start + 4, static_cast<int32_t>(out.size() - start - 8));
  return out.size() - start;
}

// Packs `n` bytes of 0 or 1 into a bitmap appended to `out`, least
// significant bit first.
void AppendBitmap(std::string& out, const uint8_t* src, size_t n) {
  const size_t pos = out.size();
  out.resize(pos + BitmapBytes(n));
  uint8_t* dst = reinterpret_cast<uint8_t*>(out.data() + pos);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, src + i, 8);
    // Byte k (0 or 1) sits at bit 8k; the product gathers bit k of the
    // result at bit 56+k without carries between the partial products.
    *dst++ = static_cast<uint8_t>((x * 0x0102040810204080ULL) >> 56);
  }
  if (i < n) {
    uint8_t last = 0;
    for (size_t k = 0; i + k < n; ++k) last |= static_cast<uint8_t>((src[i + k] & 1) << k);
    *dst = last;
  }
}

// Lengths of the buffers of one field, in Arrow order: validity, then
// values (fixed and Bool) or offsets and data (text).
size_t ColumnBuffers(const Field& f, bool validity, size_t rows, size_t lengths[3]) {
  lengths[0] = validity ? BitmapBytes(rows) : 0;
  switch (LayoutOf(f.kind())) {
    case Layout::kFixed: lengths[1] = rows * FieldKindWidth(f.kind()); return 2;
    case Layout::kBool: lengths[1] = BitmapBytes(rows); return 2;
    case Layout::kText:
      lengths[1] = 4 * (rows + 1);
      lengths[2] = f.TextBytes().size();
      return 3;
  }
  return 2;
}

void AppendColumn(FileOutput& file, const Field& f, bool validity, size_t rows) {
  if (validity) {
    AppendBitmap(file.written(), f.Validity().data(), rows);
    file.PadTo8();
  }
  switch (LayoutOf(f.kind())) {
    case Layout::kFixed: file.AppendBuffer(f.FixedBytes()); break;
    case Layout::kBool:
      AppendBitmap(file.written(), reinterpret_cast<const uint8_t*>(f.BoolBytes().data()), rows);
      break;
    case Layout::kText: {
      const std::span<const int32_t> offsets = f.Offsets();
      file.AppendBuffer({reinterpret_cast<const char*>(offsets.data()), offsets.size_bytes()});
      file.PadTo8();
      file.AppendBuffer(f.TextBytes());
      break;
    }
  }
  file.PadTo8();
}

Result<SchemaPlan> PlanSchema(const Frame& frame) {
  SchemaPlan plan;
  plan.fields.reserve(frame.fields().size());
  for (const auto& ptr : frame.fields()) {
    const Field& f = *ptr;
    FieldPlan& fp = plan.fields.emplace_back();
    fp.field = &f;
    fp.write_validity = f.NullCount() > 0;
    // Keys in ascending byte order: config, labels, tstype.
    if (f.config()) fp.metadata[fp.metadata_count++] = {"config", *f.config()};
    if (f.labels()) fp.labels_json = LabelsJson(*f.labels());
    if (f.labels()) fp.metadata[fp.metadata_count++] = {"labels", fp.labels_json};
    fp.metadata[fp.metadata_count++] = {"tstype", TypeClass(f.kind())};
  }
  // Keys in ascending byte order: meta, name, refId.
  if (frame.meta()) plan.metadata[plan.metadata_count++] = {"meta", *frame.meta()};
  plan.metadata[plan.metadata_count++] = {"name", frame.name()};
  plan.metadata[plan.metadata_count++] = {"refId", frame.refId()};
  return plan;
}

// An upper estimate of the metadata bytes, so the output is sized once.
size_t MetadataEstimate(const Frame& frame, const SchemaPlan& plan) {
  size_t schema = 160 + frame.name().size() + frame.refId().size() + (frame.meta() ? frame.meta()->size() + 32 : 0);
  for (const FieldPlan& fp : plan.fields) {
    schema += 200 + fp.field->name().size();
    for (size_t i = 0; i < fp.metadata_count; ++i) {
      schema += 48 + fp.metadata[i].first.size() + fp.metadata[i].second.size();
    }
  }
  // Schema message, footer with its copy of the schema, record batch message.
  return 2 * schema + 256 + 56 * plan.fields.size() + 128;
}

}  // namespace

std::string_view TypeClass(FieldKind kind) {
  const int n = static_cast<int>(kind);
  if (n >= 1 && n <= 20) return "number";
  switch (BaseKind(kind)) {
    case FieldKind::kString: return "string";
    case FieldKind::kBool: return "boolean";
    case FieldKind::kTime: return "time";
    case FieldKind::kJson: return "other";
    case FieldKind::kEnum: return "enum";
    default: return "";
  }
}

namespace {

// Writes the file of `frame` to `file`; on failure what was written is to
// be dropped.
Error WriteFile(const Frame& frame, FileOutput& file) {
  TraceScope trace("encoding");
  using M = FlatWriter;
  Result<size_t> rows_or = frame.CheckLengths();
  if (!rows_or.ok()) return rows_or.error();
  const size_t rows = *rows_or;
  Result<SchemaPlan> plan_or = PlanSchema(frame);
  if (!plan_or.ok()) return plan_or.error();
  const SchemaPlan& plan = *plan_or;
  const size_t nfields = plan.fields.size();

  // The record batch's nodes and buffers, with offsets from the body start.
  std::vector<af::FieldNode> nodes;
  std::vector<af::Buffer> buffers;
  size_t body = 0;
  size_t copied = 0;  // the body's bytes that go into written(), padding included
  if (rows > 0) {
    nodes.reserve(nfields);
    buffers.reserve(3 * nfields);
    for (const FieldPlan& fp : plan.fields) {
      nodes.push_back({static_cast<int64_t>(rows), static_cast<int64_t>(fp.field->NullCount())});
      size_t lengths[3];
      const size_t n = ColumnBuffers(*fp.field, fp.write_validity, rows, lengths);
      const bool bool_layout = LayoutOf(fp.field->kind()) == Layout::kBool;
      for (size_t i = 0; i < n; ++i) {
        buffers.push_back({static_cast<int64_t>(body), static_cast<int64_t>(lengths[i])});
        body += Pad8(lengths[i]);
        // Bitmaps (validity first, a bool column's values) are always written.
        const bool bitmap = i == 0 || bool_layout;
        copied += bitmap || file.Copies(lengths[i]) ? Pad8(lengths[i]) : 8;
      }
    }
  }

  // Sized once: the metadata's upper estimate and the copied body.
  std::string& out = file.written();
  out.reserve(out.size() + af::kLeadingMagic.size() + MetadataEstimate(frame, plan) + copied + 16);
  out.append(af::kLeadingMagic);
  WriteMessage(file, af::kHeaderSchema, 0, [&](FlatWriter& w) { return WriteSchema(w, plan); });

  af::Block block{};
  if (rows > 0) {
    block.offset = static_cast<int64_t>(file.position());
    block.metadata_length =
        static_cast<int32_t>(WriteMessage(file, af::kHeaderRecordBatch, static_cast<int64_t>(body), [&](FlatWriter& w) {
          size_t slots[3];
          const size_t rb = w.Table({M::Scalar(af::record_batch::kLength, 8, rows), M::Offset(af::record_batch::kNodes),
                                     M::Offset(af::record_batch::kBuffers)},
                                    slots);
          w.Link(slots[1], w.StructVector(nodes.data(), nodes.size(), sizeof(af::FieldNode)));
          w.Link(slots[2], w.StructVector(buffers.data(), buffers.size(), sizeof(af::Buffer)));
          return rb;
        }));
    block.body_length = static_cast<int64_t>(body);
    const size_t body_start = file.position();
    for (const FieldPlan& fp : plan.fields) AppendColumn(file, *fp.field, fp.write_validity, rows);
    if (file.position() - body_start != body) {
      return Error::New("internal error: record batch body size does not match its buffers");
    }
  }

  // The footer is a flatbuffer of its own; it starts 8-aligned in the file,
  // as every column ends padded.
  FlatWriter w(out);
  size_t slots[4];
  const size_t footer = w.Table({M::Scalar(af::footer::kVersion, 2, af::kMetadataV5), M::Offset(af::footer::kSchema),
                                 M::Offset(af::footer::kDictionaries), M::Offset(af::footer::kRecordBatches)},
                                slots);
  w.Link(w.root_slot(), footer);
  w.Link(slots[1], WriteSchema(w, plan));
  w.Link(slots[2], w.StructVector(nullptr, 0, sizeof(af::Block)));
  w.Link(slots[3], w.StructVector(&block, rows > 0 ? 1 : 0, sizeof(af::Block)));
  const int32_t footer_length = static_cast<int32_t>(w.size());
  out.append(reinterpret_cast<const char*>(&footer_length), sizeof footer_length);
  out.append(af::kMagic);
  file.Seal();
  return Error();
}

}  // namespace

Error EncodeFrameInto(const Frame& frame, std::string& out) {
  out.clear();
  FileOutput file(out);
  if (Error err = WriteFile(frame, file)) {
    out.clear();
    return err;
  }
  return Error();
}

Error EncodeFramePieces(const Frame& frame, ArrowPieces& out) {
  out.written_.clear();
  out.pieces_.clear();
  out.size_ = 0;
  FileOutput file(out.written_, &out.pieces_);
  if (Error err = WriteFile(frame, file)) {
    out.written_.clear();
    out.pieces_.clear();
    return err;
  }
  out.size_ = file.position();
  return Error();
}

Result<std::string> EncodeFrame(const Frame& frame) {
  std::string out;
  if (Error err = EncodeFrameInto(frame, out)) return err;
  return out;
}

Result<std::vector<std::string>> EncodeFrames(const std::vector<std::unique_ptr<Frame>>& frames) {
  std::vector<std::string> files;
  files.reserve(frames.size());
  for (const auto& frame : frames) {
    if (frame == nullptr) return Error::New("frame can not be nil");
    Result<std::string> file = EncodeFrame(*frame);
    if (!file.ok()) return file.error();
    files.push_back(std::move(file).value());
  }
  return files;
}

Error SetResultRefIds(std::string_view ref_id, std::vector<std::unique_ptr<Frame>>& frames) {
  for (auto& frame : frames) {
    if (frame == nullptr) return Error::New("frame can not be nil");
    if (frame->refId().empty()) frame->SetRefID(std::string(ref_id));
  }
  return Error();
}

Result<std::vector<std::string>> EncodeResultFrames(std::string_view ref_id,
                                                    std::vector<std::unique_ptr<Frame>>& frames) {
  if (Error error = SetResultRefIds(ref_id, frames)) return error;
  return EncodeFrames(frames);
}

}  // namespace quarnix
