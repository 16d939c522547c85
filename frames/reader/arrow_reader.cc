/*
 * Decodes the bytes of an Arrow IPC file into a Frame, or into a description of its layout. Both
 * public functions start with ParseFile, which finds the footer from the end of the file, walks
 * the messages before it, and requires the schema message and the footer to agree. DecodeFrame
 * then creates one field per schema entry and appends the record batches in the order the footer
 * lists them. Flatbuffer reads report failure through a shared FlatInput, so its ok() has to be
 * consulted before values read from it are relied on. The first error ends the work and no partial
 * frame is returned.
 */
#include "frames/reader/arrow_reader.h"

#include <simdjson.h>

#include <cstring>
#include <optional>
#include <string>

#include "base/strings.h"
#include "frames/flatbuffer.h"

namespace quarnix {

namespace af = arrow_format;

namespace {

// Marks input that contradicts the format. Content that is valid Arrow but not handled here, such
// as compression or dictionary batches, is reported through Error::New without this prefix.
Error Malformed(std::string_view why) { return Error::New(StrCat("malformed Arrow file: ", why)); }

// Declared ahead of its definition because ReadAt needs it.
template <typename T>
T Load(const char* p);

// Reads a T at `pos`; the caller has checked the bounds.
template <typename T>
T ReadAt(std::string_view bytes, size_t pos) {
  return Load<T>(bytes.data() + pos);
}

// Copies the elements out of the file bytes, so the result does not depend on their alignment. The
// element size given to Vector() has to equal sizeof(T); an element of another size ends the copy,
// and the result is then shorter than v.
template <typename T>
std::vector<T> ReadStructs(const FlatVector& v) {
  std::vector<T> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string_view bytes = v.StructAt(i);
    if (bytes.size() != sizeof(T)) break;
    out.push_back(ReadAt<T>(bytes, 0));
  }
  return out;
}

// One field as the schema describes it.
struct FieldInfo {
  std::string name;
  FieldKind kind = FieldKind::kUnknown;
  // Kept as raw JSON until DecodeFrame parses it. Schemas are therefore compared by label text:
  // the same labels in another key order count as different.
  std::optional<std::string> labels_json;
  std::optional<std::string> config;
  // ParseFile uses this to compare the two copies of the schema, so a member added here
  // automatically becomes part of that comparison.
  bool operator==(const FieldInfo&) const = default;
};

// A missing name or refId ends up as an empty string, whereas meta stays distinguishable between
// absent and empty.
struct SchemaInfo {
  std::vector<FieldInfo> fields;
  std::string name;
  std::string ref_id;
  std::optional<std::string> meta;
  bool operator==(const SchemaInfo&) const = default;
};

// Calls fn(key, value) for each pair of a custom metadata vector.
template <typename Fn>
void ForEachPair(const FlatTable& table, uint16_t id, Fn&& fn) {
  // The elements are 4-byte offsets to tables, hence the element size.
  const FlatVector pairs = table.Vector(id, 4);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const FlatTable kv = pairs.TableAt(i);
    // A pair lacking its key or value is still passed on, with an empty string in its place.
    fn(kv.String(af::key_value::kKey).value_or(""), kv.String(af::key_value::kValue).value_or(""));
  }
}

// Maps an Arrow type to the non-nullable kind first and applies nullability at the end. `tstype`
// comes from the field's metadata and matters only for unsigned 16-bit integers, where "enum"
// selects kEnum over kUint16.
Result<FieldKind> KindOf(const FlatTable& field, std::string_view tstype) {
  const uint8_t type_id = field.Get<uint8_t>(af::field::kTypeType, 0);
  const FlatTable type = field.Table(af::field::kType);
  FieldKind base = FieldKind::kUnknown;
  switch (type_id) {
    case af::kTypeInt: {
      const int32_t width = type.Get<int32_t>(af::int_type::kBitWidth, 0);
      // An absent flag reads as 0, so an integer type that does not state its sign is unsigned.
      const bool is_signed = type.Get<uint8_t>(af::int_type::kIsSigned, 0) != 0;
      switch (width) {
        case 8: base = is_signed ? FieldKind::kInt8 : FieldKind::kUint8; break;
        case 16:
          base = is_signed ? FieldKind::kInt16 : (tstype == "enum" ? FieldKind::kEnum : FieldKind::kUint16);
          break;
        case 32: base = is_signed ? FieldKind::kInt32 : FieldKind::kUint32; break;
        case 64: base = is_signed ? FieldKind::kInt64 : FieldKind::kUint64; break;
        default: return Malformed(StrCat("integer bit width ", width));
      }
      break;
    }
    case af::kTypeFloatingPoint: {
      const int16_t precision = type.Get<int16_t>(af::floating_point::kPrecision, 0);
      if (precision == af::kPrecisionSingle) {
        base = FieldKind::kFloat32;
      } else if (precision == af::kPrecisionDouble) {
        base = FieldKind::kFloat64;
      } else {
        return Error::New(StrCat("unsupported Arrow floating-point precision ", precision));
      }
      break;
    }
    case af::kTypeUtf8: base = FieldKind::kString; break;
    case af::kTypeBinary: base = FieldKind::kJson; break;
    case af::kTypeBool: base = FieldKind::kBool; break;
    case af::kTypeTimestamp: {
      // Time fields hold nanoseconds, and values are copied without scaling, so any other unit has
      // to be refused here.
      const int16_t unit = type.Get<int16_t>(af::timestamp::kUnit, 0);
      if (unit != af::kNanosecond) {
        return Error::New(StrCat("unsupported Arrow timestamp unit ", unit));
      }
      base = FieldKind::kTime;
      break;
    }
    default: return Error::New(StrCat("unsupported Arrow type ", static_cast<int>(type_id)));
  }
  const bool nullable = field.Get<uint8_t>(af::field::kNullable, 0) != 0;
  // Relies on each nullable kind being numbered one above its base: a nullable double becomes 19 +
  // 1 = 20, kNullableFloat64. The base cannot be kUnknown at this point, since each branch above
  // either sets it or returns.
  return nullable ? static_cast<FieldKind>(static_cast<int>(base) + 1) : base;
}

// Serves both the schema message and the footer's copy, each with its own `in`. Errors that `in`
// picked up before the call are reported here too.
Result<SchemaInfo> ReadSchema(const FlatTable& schema, FlatInput& in) {
  // A failed read can also make the table look absent, so the recorded error is preferred when
  // there is one.
  if (!schema.present()) return Malformed(in.ok() ? "schema is missing" : in.error);
  if (schema.Get<int16_t>(af::schema::kEndianness, af::kLittleEndian) != af::kLittleEndian) {
    return Error::New("big-endian Arrow files are not supported");
  }
  SchemaInfo info;
  // Unknown keys are ignored, and if a key is repeated the last value wins.
  ForEachPair(schema, af::schema::kCustomMetadata, [&](std::string_view k, std::string_view v) {
    if (k == "name") info.name = v;
    if (k == "refId") info.ref_id = v;
    if (k == "meta") info.meta = std::string(v);
  });
  const FlatVector fields = schema.Vector(af::schema::kFields, 4);
  // Only a missing list is an error; an empty one gives a schema without fields.
  if (!fields.present() && in.ok()) return Malformed("schema has no field list");
  for (size_t i = 0; i < fields.size() && in.ok(); ++i) {
    const FlatTable f = fields.TableAt(i);
    FieldInfo fi;
    fi.name = f.String(af::field::kName).value_or("");
    // Points into the file bytes and is used only within this iteration, so no copy is needed.
    std::string_view tstype;
    ForEachPair(f, af::field::kCustomMetadata, [&](std::string_view k, std::string_view v) {
      if (k == "tstype") tstype = v;
      if (k == "labels") fi.labels_json = std::string(v);
      if (k == "config") fi.config = std::string(v);
    });
    if (f.Has(af::field::kDictionary)) {
      return Error::New(StrCat("field ", GoQuote(fi.name), " is dictionary-encoded"));
    }
    // Nested types would add field nodes and buffers for their children. Refusing them keeps one
    // node per field, which DecodeFrame depends on when it pairs nodes with fields by index.
    if (f.Vector(af::field::kChildren, 4).size() != 0) {
      return Error::New(StrCat("field ", GoQuote(fi.name), " has children"));
    }
    Result<FieldKind> kind = KindOf(f, tstype);
    // Tested before `kind`, because a failed read may have fed KindOf a default value; the read
    // error is the real cause, and it is reported after the loop.
    if (!in.ok()) break;
    if (!kind.ok()) return Error::Wrapf(StrCat("field ", GoQuote(fi.name)), kind.error());
    fi.kind = *kind;
    info.fields.push_back(std::move(fi));
  }
  if (!in.ok()) return Malformed(in.error);
  return info;
}

// What both public functions build on. The schema is the footer's copy, already found equal to the
// one in the schema message.
struct ParsedFile {
  ArrowFileLayout layout;
  SchemaInfo schema;
};

// Reads the message whose continuation marker is at `pos`; the caller guarantees at least 8 bytes
// between `pos` and `end`. `*schema` is set only by a schema message, which is how the caller
// recognises one.
Result<ArrowMessageInfo> ReadMessage(std::string_view file, uint64_t pos, uint64_t end,
                                     std::optional<SchemaInfo>* schema) {
  ArrowMessageInfo m;
  m.offset = pos;
  const int32_t len = ReadAt<int32_t>(file, pos + 4);
  // The sign is tested first so that the cast cannot turn a negative length into a huge one. With
  // pos 100 and end 300, at most 300 - 100 - 8 = 192 bytes of metadata fit.
  if (len < 0 || static_cast<uint64_t>(len) > end - pos - 8) {
    return Malformed(StrCat("message at ", pos, " has metadata length ", len));
  }
  // Includes the marker and the length word, so it can be compared directly with the metadata
  // length in a footer block and added to the offset to find the body.
  m.metadata_length = 8 + static_cast<uint64_t>(len);
  FlatInput in{file.substr(pos + 8, static_cast<size_t>(len)), {}};
  const FlatTable msg = FlatTable::Root(in);
  m.version = msg.Get<int16_t>(af::message::kVersion, 0);
  m.header_type = msg.Get<uint8_t>(af::message::kHeaderType, 0);
  const int64_t body = msg.Get<int64_t>(af::message::kBodyLength, 0);
  const FlatTable header = msg.Table(af::message::kHeader);
  // Must come before the checks on body and header, whose values mean nothing after a failed read.
  if (!in.ok()) return Malformed(StrCat("message at ", pos, ": ", in.error));
  // Cannot wrap, because the metadata was already found to fit. Continuing the example, 120 bytes
  // of metadata make metadata_length 128 and leave at most 72 for the body.
  if (body < 0 || static_cast<uint64_t>(body) > end - pos - m.metadata_length) {
    return Malformed(StrCat("message at ", pos, " has body length ", body));
  }
  m.body_length = static_cast<uint64_t>(body);
  if (!header.present()) return Malformed(StrCat("message at ", pos, " has no header"));
  switch (m.header_type) {
    case af::kHeaderSchema: {
      Result<SchemaInfo> s = ReadSchema(header, in);
      if (!s.ok()) return s.error();
      *schema = std::move(*s);
      break;
    }
    case af::kHeaderRecordBatch:
      // AppendColumn reads buffer bytes directly as values, so compressed ones have to be stopped
      // here.
      if (header.Has(af::record_batch::kCompression)) {
        return Error::New("compressed record batches are not supported");
      }
      // Stored as read, even when negative; DecodeFrame checks the range before using it.
      m.length = header.Get<int64_t>(af::record_batch::kLength, 0);
      m.nodes = ReadStructs<af::FieldNode>(header.Vector(af::record_batch::kNodes, 16));
      m.buffers = ReadStructs<af::Buffer>(header.Vector(af::record_batch::kBuffers, 16));
      if (!in.ok()) return Malformed(StrCat("record batch at ", pos, ": ", in.error));
      break;
    case af::kHeaderDictionaryBatch: return Error::New("dictionary batches are not supported");
    default: return Error::New(StrCat("unsupported message type ", static_cast<int>(m.header_type)));
  }
  return m;
}

Result<ParsedFile> ParseFile(std::string_view file) {
  ParsedFile p;
  ArrowFileLayout& layout = p.layout;
  layout.file_size = file.size();
  // The file ends with a 4-byte footer length and the 6-byte magic, so this is 10.
  const size_t tail = 4 + af::kMagic.size();
  // The size test has to come first: on a shorter file the subtraction in the last operand would
  // wrap and substr would throw.
  if (file.size() < af::kLeadingMagic.size() + tail || file.substr(0, 6) != af::kMagic ||
      file.substr(file.size() - af::kMagic.size()) != af::kMagic) {
    return Malformed("no ARROW1 magic at its start and end");
  }
  const int32_t footer_length = ReadAt<int32_t>(file, file.size() - tail);
  if (footer_length <= 0 || static_cast<uint64_t>(footer_length) > file.size() - tail - af::kLeadingMagic.size()) {
    return Malformed(StrCat("footer length ", footer_length, " does not fit the file"));
  }
  layout.footer_length = static_cast<uint64_t>(footer_length);
  // In a file of 500 bytes with a footer of 200, the footer starts at 500 - 10 - 200 = 290.
  layout.footer_offset = file.size() - tail - layout.footer_length;

  // The messages between the leading magic and the footer.
  std::optional<SchemaInfo> message_schema;
  uint64_t pos = af::kLeadingMagic.size();
  while (pos < layout.footer_offset) {
    // Each step needs 8 bytes for the marker and the length word; this check is the precondition
    // of ReadMessage.
    if (layout.footer_offset - pos < 8) return Malformed(StrCat("stray bytes at ", pos));
    if (ReadAt<uint32_t>(file, pos) != af::kContinuation) {
      return Malformed(StrCat("message at ", pos, " lacks the continuation marker"));
    }
    // A zero length is the end-of-stream marker and has no metadata or body. The walk continues
    // after it, so bytes left before the footer must form messages as well.
    if (ReadAt<int32_t>(file, pos + 4) == 0) {
      layout.end_of_stream_marker = true;
      pos += 8;
      continue;
    }
    std::optional<SchemaInfo> schema;
    Result<ArrowMessageInfo> m = ReadMessage(file, pos, layout.footer_offset, &schema);
    if (!m.ok()) return m.error();
    if (schema) {
      if (message_schema) return Malformed("more than one schema message");
      message_schema = std::move(schema);
    }
    // Moves forward by at least 8 bytes, so the loop ends, and never past the footer, because
    // ReadMessage has bounded both lengths.
    pos += m->metadata_length + m->body_length;
    layout.messages.push_back(std::move(*m));
  }

  FlatInput in{file.substr(layout.footer_offset, layout.footer_length), {}};
  const FlatTable footer = FlatTable::Root(in);
  layout.footer_version = footer.Get<int16_t>(af::footer::kVersion, 0);
  // No check of `in` is needed after these two reads, since ReadSchema below fails if `in` holds
  // an error.
  layout.dictionary_blocks = ReadStructs<af::Block>(footer.Vector(af::footer::kDictionaries, 24));
  layout.record_batch_blocks = ReadStructs<af::Block>(footer.Vector(af::footer::kRecordBatches, 24));
  Result<SchemaInfo> schema = ReadSchema(footer.Table(af::footer::kSchema), in);
  if (!schema.ok()) return Error::Wrapf("footer", schema.error());
  p.schema = std::move(*schema);
  layout.schema_fields = p.schema.fields.size();
  if (!message_schema) return Malformed("no schema message");
  // Covers names, kinds, labels, configs and frame metadata, as well as the order of the fields.
  if (!(*message_schema == p.schema)) {
    return Malformed("the footer's schema differs from the schema message");
  }
  return p;
}

// The bytes of one buffer inside `body`, at least `need` long.
Result<std::string_view> BufferBytes(std::string_view body, const af::Buffer& b, uint64_t need, std::string_view what) {
  // The offset is compared on its own and the length with what remains after it, so offset and
  // length are never added and cannot overflow. In a body of 64 bytes, a buffer at 48 may have up
  // to 16.
  if (b.offset < 0 || b.length < 0 || static_cast<uint64_t>(b.offset) > body.size() ||
      static_cast<uint64_t>(b.length) > body.size() - static_cast<uint64_t>(b.offset)) {
    return Malformed(StrCat(what, " buffer lies outside the record batch body"));
  }
  if (static_cast<uint64_t>(b.length) < need) {
    return Malformed(StrCat(what, " buffer holds ", b.length, " bytes, ", need, " needed"));
  }
  // Returns the full stated length, not just `need`; text data is requested with a need of 0 and
  // its size used as the limit for offsets.
  return body.substr(static_cast<size_t>(b.offset), static_cast<size_t>(b.length));
}

// Bits are numbered from the lowest in each byte: row 10 is bit 2 of byte 1.
bool BitAt(std::string_view bitmap, size_t i) { return (bitmap[i / 8] >> (i % 8)) & 1; }

// Copying through memcpy permits any alignment of `p`. The bytes are taken in the machine's own
// order.
template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads one value whose size follows from the kind; it must equal FieldKindWidth, the stride
// AppendColumn uses. Signed and unsigned kinds go through separate appends because a field refuses
// the other sort. Text and Bool are handled earlier by AppendColumn and do not get here.
Error AppendFixed(Field& f, const char* p) {
  switch (BaseKind(f.kind())) {
    case FieldKind::kInt8: return f.AppendInt(Load<int8_t>(p));
    case FieldKind::kInt16: return f.AppendInt(Load<int16_t>(p));
    case FieldKind::kInt32: return f.AppendInt(Load<int32_t>(p));
    case FieldKind::kInt64: return f.AppendInt(Load<int64_t>(p));
    case FieldKind::kUint8: return f.AppendUint(Load<uint8_t>(p));
    case FieldKind::kUint16:
    case FieldKind::kEnum: return f.AppendUint(Load<uint16_t>(p));
    case FieldKind::kUint32: return f.AppendUint(Load<uint32_t>(p));
    case FieldKind::kUint64: return f.AppendUint(Load<uint64_t>(p));
    case FieldKind::kFloat32: return f.AppendFloat32(Load<float>(p));
    case FieldKind::kFloat64: return f.AppendFloat64(Load<double>(p));
    case FieldKind::kTime: return f.AppendTime(Load<int64_t>(p));
    default: return Error::New("not a fixed-width kind");
  }
}

// Appends the rows of one column of a record batch to `f`. `buffers` points
// at the column's first buffer; `used` receives how many it took.
Error AppendColumn(Field& f, const af::FieldNode& node, size_t rows, const af::Buffer* buffers, size_t available,
                   std::string_view body, size_t* used) {
  const FieldKind base = BaseKind(f.kind());
  // Text columns have validity, offsets and data buffers, the others validity and values. The
  // validity buffer is counted even if nothing is absent.
  const bool text = base == FieldKind::kString || base == FieldKind::kJson;
  *used = text ? 3 : 2;
  if (available < *used) return Malformed("too few buffers in the record batch");
  if (node.length != static_cast<int64_t>(rows)) {
    return Malformed(StrCat("field ", GoQuote(f.name()), " has ", node.length, " rows, the batch ", rows));
  }
  if (node.null_count < 0 || node.null_count > node.length) {
    return Malformed(StrCat("field ", GoQuote(f.name()), " has null count ", node.null_count));
  }
  std::string_view validity;
  // With no absent values the bitmap is not looked at, and `validity` stays empty to mean that all
  // rows are present. Inside this branch rows is at least 1, so the bitmap has at least one byte
  // and cannot be mistaken for that case.
  if (node.null_count > 0) {
    if (!IsNullable(f.kind())) {
      return Malformed(
          StrCat("field ", GoQuote(f.name()), " is not nullable but has ", node.null_count, " absent values"));
    }
    // One bit per row, rounded up to whole bytes: 10 rows need 2.
    Result<std::string_view> v = BufferBytes(body, buffers[0], (rows + 7) / 8, "validity");
    if (!v.ok()) return v.error();
    validity = *v;
    int64_t nulls = 0;
    // Bits beyond the last row are padding and are left out of the count.
    for (size_t i = 0; i < rows; ++i) nulls += BitAt(validity, i) ? 0 : 1;
    if (nulls != node.null_count) {
      return Malformed(StrCat("field ", GoQuote(f.name()), " counts ", node.null_count,
                              " absent values but its validity bitmap ", nulls));
    }
  }
  auto present = [&](size_t i) { return validity.empty() || BitAt(validity, i); };

  if (text) {
    // There is one more offset than rows, as row i spans offsets i to i + 1; 3 rows need 16 bytes.
    Result<std::string_view> offsets = BufferBytes(body, buffers[1], 4 * (uint64_t{rows} + 1), "offsets");
    if (!offsets.ok()) return offsets.error();
    Result<std::string_view> data = BufferBytes(body, buffers[2], 0, "data");
    if (!data.ok()) return data.error();
    // The first offset need not be 0. As it is not negative and later ones may not decrease, all
    // positions and lengths given to substr are valid.
    int32_t prev = ReadAt<int32_t>(*offsets, 0);
    if (prev < 0) return Malformed("negative text offset");
    f.Reserve(rows, data->size());
    for (size_t i = 0; i < rows; ++i) {
      const int32_t next = ReadAt<int32_t>(*offsets, 4 * (i + 1));
      if (next < prev || static_cast<uint64_t>(next) > data->size()) {
        return Malformed(StrCat("text offsets of field ", GoQuote(f.name()), " are out of order or range"));
      }
      // Offsets 0, 2, 2, 5 give lengths 2, 0 and 3. `prev` advances for an absent row too, so any
      // bytes stored under it are skipped.
      Error err = present(i) ? f.AppendString(data->substr(prev, next - prev)) : f.AppendNull();
      if (err) return err;
      prev = next;
    }
    return Error();
  }
  // Values are packed one bit per row here, unlike the other fixed-size kinds, so they need their
  // own loop.
  if (base == FieldKind::kBool) {
    Result<std::string_view> bits = BufferBytes(body, buffers[1], (rows + 7) / 8, "values");
    if (!bits.ok()) return bits.error();
    f.Reserve(rows);
    for (size_t i = 0; i < rows; ++i) {
      Error err = present(i) ? f.AppendBool(BitAt(*bits, i)) : f.AppendNull();
      if (err) return err;
    }
    return Error();
  }
  const size_t width = FieldKindWidth(f.kind());
  Result<std::string_view> values = BufferBytes(body, buffers[1], uint64_t{rows} * width, "values");
  if (!values.ok()) return values.error();
  f.Reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    // Absent rows occupy a slot as well, so the position depends on i alone.
    Error err = present(i) ? AppendFixed(f, values->data() + i * width) : f.AppendNull();
    if (err) return err;
  }
  return Error();
}

// Absent JSON gives nullopt, while "{}" gives an empty map, so the field keeps the difference.
Result<std::optional<std::map<std::string, std::string>>> ParseLabels(const std::optional<std::string>& json,
                                                                      std::string_view field) {
  if (!json) return std::optional<std::map<std::string, std::string>>();
  // Owns the parsed document that `object` refers to, so it has to outlive the loop below.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(simdjson::padded_string(*json)).get(object) != simdjson::SUCCESS) {
    return Error::New(StrCat("labels of field ", GoQuote(field), " are not a JSON object"));
  }
  std::map<std::string, std::string> labels;
  for (auto [key, value] : object) {
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) {
      return Error::New(StrCat("label ", GoQuote(key), " of field ", GoQuote(field), " is not a string"));
    }
    // A repeated key overwrites the earlier value.
    labels[std::string(key)] = std::string(text);
  }
  return std::optional<std::map<std::string, std::string>>(std::move(labels));
}

}  // namespace

// Stops after the structural checks. Label JSON, the match between footer blocks and messages, and
// column contents are examined only by DecodeFrame.
Result<ArrowFileLayout> InspectArrowFile(std::string_view file) {
  Result<ParsedFile> p = ParseFile(file);
  if (!p.ok()) return p.error();
  return std::move(p->layout);
}

Result<Frame> DecodeFrame(std::string_view file) {
  Result<ParsedFile> parsed = ParseFile(file);
  if (!parsed.ok()) return parsed.error();
  // Both references point into `parsed`, which must stay alive and unmoved until the frame is
  // complete.
  const ArrowFileLayout& layout = parsed->layout;
  const SchemaInfo& schema = parsed->schema;

  Frame frame(schema.name);
  frame.SetRefID(schema.ref_id);
  frame.set_meta(schema.meta);
  for (const FieldInfo& fi : schema.fields) {
    Result<std::optional<std::map<std::string, std::string>>> labels = ParseLabels(fi.labels_json, fi.name);
    if (!labels.ok()) return labels.error();
    // Fields are added in schema order, so index i means the same column in the schema, the frame
    // and the nodes of each batch.
    Field* f = frame.AddField(std::make_unique<Field>(fi.name, fi.kind, std::move(*labels)));
    f->set_config(fi.config);
  }

  for (const af::Block& block : layout.record_batch_blocks) {
    const ArrowMessageInfo* batch = nullptr;
    for (const ArrowMessageInfo& m : layout.messages) {
      // Each message starts at a different offset, so at most one can match.
      if (static_cast<int64_t>(m.offset) == block.offset) batch = &m;
    }
    if (batch == nullptr || batch->header_type != af::kHeaderRecordBatch ||
        static_cast<int64_t>(batch->metadata_length) != block.metadata_length ||
        static_cast<int64_t>(batch->body_length) != block.body_length) {
      return Malformed(StrCat("footer block at ", block.offset, " does not match a record batch"));
    }
    if (batch->nodes.size() != schema.fields.size()) {
      return Malformed(
          StrCat("record batch has ", batch->nodes.size(), " field nodes for ", schema.fields.size(), " fields"));
    }
    // Even the densest column needs one bit per row, so a file of 1000 bytes cannot hold more than
    // 8000. The limit also keeps the byte counts computed in AppendColumn small enough not to
    // overflow.
    if (batch->length < 0 || static_cast<uint64_t>(batch->length) > 8 * file.size()) {
      return Malformed(StrCat("record batch length ", batch->length));
    }
    const std::string_view body = file.substr(batch->offset + batch->metadata_length, batch->body_length);
    // Index of the next unread buffer. For Float64, String and Bool columns, which take 2, 3 and 2
    // buffers, they start at 0, 2 and 5.
    size_t next = 0;
    for (size_t i = 0; i < schema.fields.size(); ++i) {
      size_t used = 0;
      const af::Buffer* buffers = batch->buffers.data() + next;
      Error err = AppendColumn(*frame.fields()[i], batch->nodes[i], static_cast<size_t>(batch->length), buffers,
                               batch->buffers.size() - next, body, &used);
      // Rows appended before the failure are discarded along with the local frame.
      if (err) return err;
      next += used;
    }
  }
  return frame;
}

}  // namespace quarnix
