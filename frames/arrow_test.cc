// Encoding tests. Every file the encoder writes here is checked three ways:
// by an independent reader (the Node.js apache-arrow package, run through
// tests/oracle/read-arrow.mjs), by structural checks on its layout, and by a
// round trip through our own reader.
#include "frames/arrow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

#include "base/strings.h"
#include "frames/arrow_format.h"
#include "frames/reader/arrow_reader.h"
#include "frames/testing/arrow_oracle.h"

namespace quarnix {
namespace {

namespace af = arrow_format;
using simdjson::dom::element;
using ::testing::ElementsAreArray;

// ---------------------------------------------------------------------------
// The oracle.

// What the oracle read, parsed.
class OracleView {
 public:
  // Text that is not JSON is recorded as a test failure, while empty text is skipped here without
  // a message. ADD_FAILURE does not stop the test, so callers still have to check ok().
  explicit OracleView(const std::string& file) : json_(RunArrowOracle(file)) {
    if (json_.size() != 0 && parser_.parse(json_).get(root_) != simdjson::SUCCESS) {
      ADD_FAILURE() << "oracle output is not JSON: " << std::string_view(json_.data(), json_.size());
    }
  }
  // Assert this before reading members: the accessors below use value_unsafe, which hands out a
  // value without looking at simdjson's error code, so a wrong key is not reported there.
  bool ok() const { return root_.is_object(); }
  element operator[](std::string_view key) const { return root_[key].value_unsafe(); }
  element field(size_t i) const { return root_["fields"].at(i).value_unsafe(); }

 private:
  // Declaration order matters little to callers, but lifetime does: root_ and every element taken
  // from it point into the document that parser_ owns. They are valid only while this view lives.
  simdjson::padded_string json_;
  simdjson::dom::parser parser_;
  element root_;
};

// [[k, v], ...] as a list of pairs.
std::vector<std::pair<std::string, std::string>> Pairs(element list) {
  // The texts are copied out of the parser's document, so the list may outlive the OracleView.
  // Order is kept, which makes a comparison with a PairList check the order of the keys as well as
  // their values.
  std::vector<std::pair<std::string, std::string>> out;
  const simdjson::dom::array pairs = list.get_array().value_unsafe();
  for (element pair : pairs) {
    out.emplace_back(std::string(pair.at(0).get_string().value_unsafe()),
                     std::string(pair.at(1).get_string().value_unsafe()));
  }
  return out;
}

using PairList = std::vector<std::pair<std::string, std::string>>;

// Two lowercase digits per byte, high half first, so "{" (0x7b) becomes "7b". The loop variable is
// unsigned because a negative char would index before kDigits for bytes from 0x80 up. JSON columns
// are compared in this form, since they are Binary in Arrow.
std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Reads row `row` from the packed fixed-width bytes; for int32_t, row 2 is bytes 8 to 11. T must
// have the width the kind is stored in, and the row is not checked against the length. memcpy
// avoids any demand on the alignment of the bytes.
template <typename T>
T ValueAt(const Field& f, size_t row) {
  T v;
  std::memcpy(&v, f.FixedBytes().data() + row * sizeof(T), sizeof v);
  return v;
}

// JSON has no literals for NaN and the infinities, so those three arrive as strings. Any other
// string falls through to the numeric read, which records a failure and leaves the result at 0.
double OracleNumber(element e) {
  if (e.is_string()) {
    const std::string_view s = e.get_string().value_unsafe();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  }
  double d = 0;
  EXPECT_EQ(e.get(d), simdjson::SUCCESS) << "not a number: " << simdjson::to_string(e);
  return d;
}

// Integers are compared as decimal text, so 64-bit values beyond 2^53 never pass through a double.
// Strings and JSON integers are both accepted.
std::string OracleDecimal(element e) {
  std::string_view s;
  if (e.get(s) == simdjson::SUCCESS) return std::string(s);
  int64_t i;
  if (e.get(i) == simdjson::SUCCESS) return std::to_string(i);
  // Reached for values above INT64_MAX, which the signed read refuses.
  uint64_t u;
  if (e.get(u) == simdjson::SUCCESS) return std::to_string(u);
  // The angle brackets keep this from ever equaling a std::to_string result, so the comparison
  // fails and its message shows what was read.
  return "<" + simdjson::to_string(e) + ">";
}

// NaN differs from itself, so it needs its own branch. EXPECT_EQ takes 0.0 and -0.0 as equal; the
// sign of a zero is covered by the byte comparison in ExpectSameFrame.
void ExpectSameNumber(double want, double got, const std::string& where) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << where;
  } else {
    EXPECT_EQ(want, got) << where;
  }
}

// Checks one value the oracle printed against row `row` of `f`.
void ExpectOracleValue(const Field& f, size_t row, element got) {
  const std::string where = StrCat("field ", GoQuote(f.name()), " row ", row);
  // Validity holds one entry per row, with 0 for an absent value. It is consulted only for
  // nullable kinds, and an absent row ends here because whatever is stored beneath it is not a
  // value.
  if (IsNullable(f.kind()) && f.Validity()[row] == 0) {
    EXPECT_TRUE(got.is_null()) << where;
    return;
  }
  // BaseKind maps a nullable kind to its plain one, so one list of cases serves both. The type
  // given to ValueAt has to match the stored width: times are int64 nanoseconds and enums are
  // uint16.
  switch (BaseKind(f.kind())) {
    case FieldKind::kInt8: EXPECT_EQ(OracleDecimal(got), std::to_string(ValueAt<int8_t>(f, row))) << where; break;
    case FieldKind::kInt16: EXPECT_EQ(OracleDecimal(got), std::to_string(ValueAt<int16_t>(f, row))) << where; break;
    case FieldKind::kInt32: EXPECT_EQ(OracleDecimal(got), std::to_string(ValueAt<int32_t>(f, row))) << where; break;
    case FieldKind::kInt64:
    case FieldKind::kTime: EXPECT_EQ(OracleDecimal(got), std::to_string(ValueAt<int64_t>(f, row))) << where; break;
    case FieldKind::kUint8: EXPECT_EQ(OracleDecimal(got), std::to_string(ValueAt<uint8_t>(f, row))) << where; break;
    case FieldKind::kUint16:
    case FieldKind::kEnum: EXPECT_EQ(OracleDecimal(got), std::to_string(ValueAt<uint16_t>(f, row))) << where; break;
    case FieldKind::kUint32: EXPECT_EQ(OracleDecimal(got), std::to_string(ValueAt<uint32_t>(f, row))) << where; break;
    case FieldKind::kUint64: EXPECT_EQ(OracleDecimal(got), std::to_string(ValueAt<uint64_t>(f, row))) << where; break;
    case FieldKind::kFloat32: ExpectSameNumber(ValueAt<float>(f, row), OracleNumber(got), where); break;
    case FieldKind::kFloat64: ExpectSameNumber(ValueAt<double>(f, row), OracleNumber(got), where); break;
    case FieldKind::kBool: EXPECT_EQ(got.get_bool().value_unsafe(), f.BoolAt(row)) << where; break;
    case FieldKind::kString: EXPECT_EQ(got.get_string().value_unsafe(), f.TextAt(row)) << where; break;
    case FieldKind::kJson: EXPECT_EQ(got.get_string().value_unsafe(), Hex(f.TextAt(row))) << where; break;
    default: ADD_FAILURE() << where << ": unexpected kind";
  }
}

// Only `id` is compared for every field; the other members count only when the id is "Int" or
// "Float". The default precision of -1 matches none of Arrow's values.
struct ArrowTypeWant {
  std::string id;
  int bit_width = 0;  // Int
  bool is_signed = false;
  int precision = -1;  // Float
};

// The initializers follow member order: id, bit width, signedness, precision. Floats therefore
// need the fillers 0 and false before 1 (single) or 2 (double). Enums are expected as plain
// unsigned 16-bit integers. The "?" matches no type name, so an unlisted kind shows up as a
// mismatch.
ArrowTypeWant WantType(FieldKind kind) {
  switch (BaseKind(kind)) {
    case FieldKind::kInt8: return {"Int", 8, true};
    case FieldKind::kInt16: return {"Int", 16, true};
    case FieldKind::kInt32: return {"Int", 32, true};
    case FieldKind::kInt64: return {"Int", 64, true};
    case FieldKind::kUint8: return {"Int", 8, false};
    case FieldKind::kUint16: return {"Int", 16, false};
    case FieldKind::kUint32: return {"Int", 32, false};
    case FieldKind::kUint64: return {"Int", 64, false};
    case FieldKind::kEnum: return {"Int", 16, false};
    case FieldKind::kFloat32: return {"Float", 0, false, 1};
    case FieldKind::kFloat64: return {"Float", 0, false, 2};
    case FieldKind::kString: return {"Utf8"};
    case FieldKind::kJson: return {"Binary"};
    case FieldKind::kBool: return {"Bool"};
    case FieldKind::kTime: return {"Timestamp"};
    default: return {"?"};
  }
}

// The metadata pairs a field must carry, sorted by key.
PairList WantFieldMetadata(const Field& f) {
  // Pairs are added in the order config, labels, tstype because the comparison with the file is
  // sensitive to order. Config and labels are optional and add no pair when unset.
  PairList want;
  if (f.config()) want.emplace_back("config", *f.config());
  if (f.labels()) {
    std::string json = "{";
    for (const auto& [k, v] : *f.labels()) {
      // A size above 1 means an entry already follows the opening brace. Labels a=1 and b=2 give
      // {"a":"1","b":"2"}, and a label map that is set but empty gives {}.
      if (json.size() > 1) json += ",";
      json += "\"" + k + "\":\"" + v + "\"";  // tests use labels without escapes
    }
    want.emplace_back("labels", json + "}");
  }
  want.emplace_back("tstype", std::string(TypeClass(f.kind())));
  return want;
}

// Checks everything the oracle read from the file of `frame`.
void ExpectOracleAgrees(const Frame& frame, const std::string& file) {
  OracleView o(file);
  // This must stay an ASSERT: everything after it reads through value_unsafe.
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o["format"].get_string().value_unsafe(), "file");
  EXPECT_EQ(o["metadataVersion"].get_int64().value_unsafe(), af::kMetadataV5);
  const size_t rows = frame.Rows();
  // A frame without rows, with or without fields, is written as a schema alone, so the footer then
  // lists no record batch.
  EXPECT_EQ(o["footerRecordBatches"].get_int64().value_unsafe(), rows > 0 ? 1 : 0);
  if (rows > 0) {
    EXPECT_EQ(o["batches"].get_array().size(), 1u);
  }
  EXPECT_EQ(o["numRows"].get_int64().value_unsafe(), static_cast<int64_t>(rows));

  // Keys in sorted order, as the file must have them: meta, name, refId. The name and the
  // reference id are expected even when empty; meta only when it was set.
  PairList meta;
  if (frame.meta()) meta.emplace_back("meta", *frame.meta());
  meta.emplace_back("name", frame.name());
  meta.emplace_back("refId", frame.refId());
  EXPECT_EQ(Pairs(o["metadata"]), meta);

  // Fatal on purpose, since the loop below uses the frame's index to reach into the list the
  // oracle returned.
  ASSERT_EQ(o["fields"].get_array().size(), frame.fields().size());
  for (size_t i = 0; i < frame.fields().size(); ++i) {
    const Field& f = *frame.fields()[i];
    const element got = o.field(i);
    SCOPED_TRACE(StrCat("field ", i, " of kind ", FieldKindName(f.kind())));
    EXPECT_EQ(got["name"].get_string().value_unsafe(), f.name());
    EXPECT_EQ(got["nullable"].get_bool().value_unsafe(), IsNullable(f.kind()));
    const ArrowTypeWant want = WantType(f.kind());
    const element type = got["type"].value_unsafe();
    EXPECT_EQ(type["id"].get_string().value_unsafe(), want.id);
    if (want.id == "Int") {
      EXPECT_EQ(type["bitWidth"].get_int64().value_unsafe(), want.bit_width);
      EXPECT_EQ(type["signed"].get_bool().value_unsafe(), want.is_signed);
    }
    if (want.id == "Float") {
      EXPECT_EQ(type["precision"].get_int64().value_unsafe(), want.precision);
    }
    if (want.id == "Timestamp") {
      EXPECT_EQ(type["unit"].get_int64().value_unsafe(), af::kNanosecond);
      // Times carry no timezone, so the schema must leave it null rather than name one such as
      // UTC.
      EXPECT_TRUE(type["timezone"].is_null());
    }
    EXPECT_EQ(Pairs(got["metadata"]), WantFieldMetadata(f));
    EXPECT_EQ(got["nullCount"].get_int64().value_unsafe(), static_cast<int64_t>(f.NullCount()));
    const auto values = got["values"].get_array().value_unsafe();
    // The lengths must agree before the row loop, which reads the values by index without an error
    // check.
    ASSERT_EQ(values.size(), f.Len());
    for (size_t r = 0; r < f.Len(); ++r) ExpectOracleValue(f, r, values.at(r).value_unsafe());
  }
}

// ---------------------------------------------------------------------------
// Structure and round trip.

size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

// What a reader might tolerate but the host must not see.
void ExpectSoundStructure(const Frame& frame, const std::string& file) {
  // The smallest framing is 18 bytes: 8 of leading magic, 4 for the footer length and 6 of closing
  // magic. Checking this first keeps the substr calls below in range.
  ASSERT_GE(file.size(), 18u);
  EXPECT_EQ(file.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(file.substr(file.size() - 6), "ARROW1");
  Result<ArrowFileLayout> layout_or = InspectArrowFile(file);
  ASSERT_TRUE(layout_or.ok()) << layout_or.error().message();
  const ArrowFileLayout& layout = *layout_or;
  const bool has_rows = frame.Rows() > 0;

  EXPECT_FALSE(layout.end_of_stream_marker);
  ASSERT_EQ(layout.messages.size(), has_rows ? 2u : 1u);
  EXPECT_EQ(layout.messages[0].header_type, af::kHeaderSchema);
  EXPECT_EQ(layout.messages[0].offset, 8u);
  EXPECT_EQ(layout.messages[0].body_length, 0u);
  // `end` is where the next message must start. It begins after the 8 bytes of leading magic and
  // moves past the metadata and body of each message, so a gap or an overlap shows at the message
  // after it and, for the last one, at the footer.
  uint64_t end = 8;
  for (const ArrowMessageInfo& m : layout.messages) {
    EXPECT_EQ(m.offset, end) << "messages follow each other directly";
    EXPECT_EQ(m.offset % 8, 0u);
    EXPECT_EQ(m.metadata_length % 8, 0u);
    EXPECT_EQ(m.body_length % 8, 0u);
    EXPECT_EQ(m.version, af::kMetadataV5);
    // metadata_length counts from the message's own offset, so it includes the continuation marker
    // and the length in front of the metadata. Otherwise this sum would not reach the next
    // message.
    end = m.offset + m.metadata_length + m.body_length;
  }
  EXPECT_EQ(layout.footer_offset, end) << "the footer follows the last message directly";
  EXPECT_EQ(layout.footer_offset % 8, 0u);
  // The 10 bytes after the footer are its 4-byte length and the 6 bytes of closing magic.
  EXPECT_EQ(layout.footer_offset + layout.footer_length + 10, file.size());
  EXPECT_EQ(layout.footer_version, af::kMetadataV5);
  EXPECT_EQ(layout.schema_fields, frame.fields().size());
  EXPECT_TRUE(layout.dictionary_blocks.empty());
  ASSERT_EQ(layout.record_batch_blocks.size(), has_rows ? 1u : 0u);
  if (!has_rows) return;

  const ArrowMessageInfo& batch = layout.messages[1];
  EXPECT_EQ(batch.header_type, af::kHeaderRecordBatch);
  // The footer repeats the position and sizes of the batch, and readers that seek through the
  // footer rely on them. They must equal what was found by walking the messages.
  const af::Block& block = layout.record_batch_blocks[0];
  EXPECT_EQ(block.offset, static_cast<int64_t>(batch.offset));
  EXPECT_EQ(block.metadata_length, static_cast<int32_t>(batch.metadata_length));
  EXPECT_EQ(block.body_length, static_cast<int64_t>(batch.body_length));
  EXPECT_EQ(batch.length, static_cast<int64_t>(frame.Rows()));
  ASSERT_EQ(batch.nodes.size(), frame.fields().size());
  // `next` is the offset the following buffer must have. For TwoRowFrame the lengths 0, 12, 1, 0
  // and 1 give the offsets 0, 0, 16, 24 and 24, and end at 32, the body length. An empty buffer
  // takes no room but still has its entry.
  int64_t next = 0;
  for (const af::Buffer& b : batch.buffers) {
    EXPECT_EQ(b.offset % 8, 0);
    EXPECT_EQ(b.offset, next) << "buffers are packed in order";
    next = b.offset + static_cast<int64_t>(Pad8(static_cast<size_t>(b.length)));
  }
  EXPECT_EQ(next, static_cast<int64_t>(batch.body_length));
  // Padding bytes are zero.
  const std::string_view body = std::string_view(file).substr(batch.offset + batch.metadata_length, batch.body_length);
  for (const af::Buffer& b : batch.buffers) {
    // Offsets are multiples of 8, so rounding up offset plus length gives the end of this buffer's
    // padding. A 12-byte buffer at 0 has bytes 12 to 15 checked.
    for (size_t i = b.offset + b.length; i < Pad8(b.offset + b.length); ++i) {
      EXPECT_EQ(body[i], '\0') << "padding at body offset " << i;
    }
  }
}

// Compares the raw storage of the columns rather than their values. This is stricter than the
// oracle check: NaN compares equal to itself, -0.0 differs from 0.0, and the bytes stored under
// absent rows must match too.
void ExpectSameFrame(const Frame& want, const Frame& got) {
  EXPECT_EQ(got.name(), want.name());
  EXPECT_EQ(got.refId(), want.refId());
  EXPECT_EQ(got.meta(), want.meta());
  // Fatal, because the loop indexes both field lists with the same i.
  ASSERT_EQ(got.fields().size(), want.fields().size());
  for (size_t i = 0; i < want.fields().size(); ++i) {
    const Field& w = *want.fields()[i];
    const Field& g = *got.fields()[i];
    SCOPED_TRACE(StrCat("field ", i));
    EXPECT_EQ(g.name(), w.name());
    EXPECT_EQ(g.kind(), w.kind());
    EXPECT_EQ(g.labels(), w.labels());
    EXPECT_EQ(g.config(), w.config());
    EXPECT_EQ(g.Len(), w.Len());
    EXPECT_EQ(g.FixedBytes(), w.FixedBytes());
    EXPECT_THAT(g.Offsets(), ElementsAreArray(w.Offsets()));
    EXPECT_EQ(g.TextBytes(), w.TextBytes());
    EXPECT_THAT(g.Validity(), ElementsAreArray(w.Validity()));
    EXPECT_EQ(g.NullCount(), w.NullCount());
  }
}

// The pieces of `frame`'s file joined, or the encoder's error.
std::string JoinedPieces(const Frame& frame) {
  ArrowPieces pieces;
  // An error's text stands in for the bytes, so a test can compare it directly with the message
  // EncodeFrame gives for the same frame.
  if (Error err = EncodeFramePieces(frame, pieces)) return err.message();
  std::string joined;
  pieces.ForEach([&](std::string_view piece) { joined += piece; });
  // The size announced by the pieces must equal the bytes they really hold, since a caller may
  // state the length before sending them.
  EXPECT_EQ(joined.size(), pieces.size());
  return joined;
}

// Encodes `frame` and checks the file every way we have.
std::string CheckEveryWay(const Frame& frame) {
  Result<std::string> file = EncodeFrame(frame);
  EXPECT_TRUE(file.ok()) << file.error().message();
  // After a failed encoding there is nothing to inspect. The failure is already recorded, and the
  // caller gets an empty string.
  if (!file.ok()) return "";
  // Both ways of encoding must give identical bytes, so the checks below on the one file hold for
  // the pieces as well.
  EXPECT_EQ(JoinedPieces(frame), *file);
  ExpectSoundStructure(frame, *file);
  Result<Frame> back = DecodeFrame(*file);
  EXPECT_TRUE(back.ok()) << back.error().message();
  if (back.ok()) ExpectSameFrame(frame, *back);
  ExpectOracleAgrees(frame, *file);
  return *file;
}

// ---------------------------------------------------------------------------
// Frames.

Frame TwoRowFrame() {
  // One variable-width and one bit-packed column, with an empty string in the second row. The
  // result is small enough for the expected bytes to be written out by hand, and other tests reuse
  // it.
  Frame frame("metrics");
  frame.SetRefID("A");
  Field* a = frame.AddField(std::make_unique<Field>("a", FieldKind::kString));
  Field* f = frame.AddField(std::make_unique<Field>("f", FieldKind::kBool));
  EXPECT_TRUE(a->AppendString("x").ok());
  EXPECT_TRUE(f->AppendBool(true).ok());
  EXPECT_TRUE(a->AppendString("").ok());
  EXPECT_TRUE(f->AppendBool(false).ok());
  return frame;
}

TEST(ArrowTest, TwoRowFrameMatchesTheLayoutBytes) {
  const Frame frame = TwoRowFrame();
  const std::string file = CheckEveryWay(frame);
  Result<ArrowFileLayout> layout = InspectArrowFile(file);
  ASSERT_TRUE(layout.ok());
  // Message 0 is the schema, so the batch is message 1.
  const ArrowMessageInfo& batch = layout->messages.at(1);
  ASSERT_EQ(batch.nodes.size(), 2u);
  for (const af::FieldNode& n : batch.nodes) {
    EXPECT_EQ(n.length, 2);
    EXPECT_EQ(n.null_count, 0);
  }
  // A string column has three buffers (validity, offsets, data) and a bool column two (validity,
  // bitmap). Validity keeps its place in the list even when it is empty.
  ASSERT_EQ(batch.buffers.size(), 5u);
  const std::string_view body = std::string_view(file).substr(batch.offset + batch.metadata_length, batch.body_length);
  auto bytes = [&](size_t i) { return std::string(body.substr(batch.buffers[i].offset, batch.buffers[i].length)); };
  EXPECT_EQ(batch.buffers[0].length, 0);                             // validity of a
  // Two rows need three offsets: row i spans offset i to offset i + 1, so 0, 1, 1 means "x" and
  // then an empty string. Each is a little-endian int32.
  EXPECT_EQ(bytes(1), std::string("\0\0\0\0\1\0\0\0\1\0\0\0", 12));  // offsets 0, 1, 1
  EXPECT_EQ(bytes(2), "x");                                          // data of a
  EXPECT_EQ(batch.buffers[3].length, 0);                             // validity of f
  // Bitmaps start at the lowest bit, so true, false is binary 01, the byte 1.
  EXPECT_EQ(bytes(4), std::string("\1", 1));                         // bitmap of f
  EXPECT_EQ(batch.body_length, 32u);                                 // 16 + 8 + 8 after padding
}

TEST(ArrowTest, FrameWithoutFieldsHasNoRecordBatch) {
  Frame frame("metrics");
  frame.SetRefID("A");
  CheckEveryWay(frame);
}

// With no rows there is no batch, so the schema message is the only place where names, kinds and
// tstype can survive.
TEST(ArrowTest, FieldsWithoutRowsKeepTheirTypes) {
  Frame frame("metrics");
  frame.SetRefID("Q");
  for (FieldKind k : {FieldKind::kTime, FieldKind::kFloat64, FieldKind::kString, FieldKind::kBool}) {
    frame.AddField(std::make_unique<Field>(std::string(FieldKindName(k)), k));
  }
  CheckEveryWay(frame);
}

TEST(ArrowTest, TimesAreNanosecondsAlsoBeforeTheEpoch) {
  Frame frame("metrics");
  Field* t = frame.AddField(std::make_unique<Field>("t", FieldKind::kTime));
  Field* v = frame.AddField(std::make_unique<Field>("v", FieldKind::kFloat64));
  ASSERT_TRUE(t->AppendTime(2123000000).ok());
  ASSERT_TRUE(t->AppendTime(-250000000).ok());
  ASSERT_TRUE(v->AppendFloat64(1).ok());
  ASSERT_TRUE(v->AppendFloat64(2).ok());
  const std::string file = CheckEveryWay(frame);
  OracleView o(file);
  ASSERT_TRUE(o.ok());
  const auto values = o.field(0)["values"].get_array().value_unsafe();
  // Literal texts here, next to the computed ones in CheckEveryWay, pin the unit: 2.123 seconds
  // after the epoch and a quarter of a second before it, both in nanoseconds.
  EXPECT_EQ(values.at(0).get_string().value_unsafe(), "2123000000");
  EXPECT_EQ(values.at(1).get_string().value_unsafe(), "-250000000");
  EXPECT_EQ(Pairs(o.field(0)["metadata"]), (PairList{{"tstype", "time"}}));
  EXPECT_EQ(Pairs(o.field(1)["metadata"]), (PairList{{"tstype", "number"}}));
}

// The four kinds the plugin builds, with awkward values.
TEST(ArrowTest, SystemKindsCarryEveryValue) {
  Frame frame("metrics");
  frame.SetRefID("A");
  Field* t = frame.AddField(std::make_unique<Field>("time", FieldKind::kTime));
  // This field and the next both have an empty name, so fields must be told apart by position and
  // not by name.
  Field* v = frame.AddField(std::make_unique<Field>("", FieldKind::kFloat64));
  Field* s = frame.AddField(std::make_unique<Field>("", FieldKind::kString));
  Field* b = frame.AddField(std::make_unique<Field>("ok", FieldKind::kBool));
  // Includes a negative zero, NaN, an infinity and 5e-324, the smallest positive double.
  // ExpectOracleValue would miss a lost sign on the zero; the round trip would not.
  const double floats[] = {0.1, -0.0,   1e300, -2.5e-308, std::nan(""), std::numeric_limits<double>::infinity(),
                           42,  5e-324, -1,    7};
  const char* texts[] = {"x", "", "ü€😀", "tab\tnew\nline", "quote\"back\\", "<&>", "a", "bb", "", "z"};
  for (int i = 0; i < 10; ++i) {
    // About -3.07e18, far beyond 2^53, so a time that passed through a double would lose its low
    // digits. Adding at most 9 steps of about a second cannot overflow.
    ASSERT_TRUE(t->AppendTime(std::numeric_limits<int64_t>::min() / 3 + i * 1000000007LL).ok());
    ASSERT_TRUE(v->AppendFloat64(floats[i]).ok());
    ASSERT_TRUE(s->AppendString(texts[i]).ok());
    // True in rows 0, 3, 6 and 9, so the bitmap runs into a second byte: 0x49 and then 0x02.
    ASSERT_TRUE(b->AppendBool(i % 3 == 0).ok());
  }
  CheckEveryWay(frame);
}

// Fills a field with `rows` values typical of its kind; nullable kinds get
// an absent value in every third row.
void FillField(Field& f, size_t rows) {
  const FieldKind base = BaseKind(f.kind());
  for (size_t r = 0; r < rows; ++r) {
    // Rows 1, 4, 7 and so on are absent. The extremes below sit in rows 0 and 2, which always hold
    // values, so nullable kinds get them too.
    if (IsNullable(f.kind()) && r % 3 == 1) {
      ASSERT_TRUE(f.AppendNull().ok());
      continue;
    }
    const int64_t i = static_cast<int64_t>(r);
    Error err;
    switch (base) {
      // The remainder keeps ordinary values between -99 and 0, inside int8 for any number of rows.
      // The uint8 case uses r % 200 for the same reason, while the 16-bit kinds take the row
      // number itself and so limit how many rows may be asked for.
      case FieldKind::kInt8: err = f.AppendInt(r == 0 ? INT8_MIN : r == 2 ? INT8_MAX : -(i % 100)); break;
      case FieldKind::kInt16: err = f.AppendInt(r == 0 ? INT16_MIN : r == 2 ? INT16_MAX : -i); break;
      case FieldKind::kInt32: err = f.AppendInt(r == 0 ? INT32_MIN : r == 2 ? INT32_MAX : -i); break;
      case FieldKind::kInt64: err = f.AppendInt(r == 0 ? INT64_MIN : r == 2 ? INT64_MAX : -i); break;
      case FieldKind::kUint8: err = f.AppendUint(r == 2 ? UINT8_MAX : r % 200); break;
      case FieldKind::kUint16: err = f.AppendUint(r == 2 ? UINT16_MAX : r); break;
      case FieldKind::kUint32: err = f.AppendUint(r == 2 ? UINT32_MAX : r); break;
      case FieldKind::kUint64: err = f.AppendUint(r == 2 ? UINT64_MAX : r); break;
      case FieldKind::kEnum: err = f.AppendUint(r == 2 ? UINT16_MAX : r); break;
      case FieldKind::kFloat32: err = f.AppendFloat32(r == 2 ? 3.4e38f : 1.5f * i); break;
      case FieldKind::kFloat64: err = f.AppendFloat64(r == 2 ? -1e-300 : 0.1 * i); break;
      // Lengths cycle through 0 to 3 and the letter follows the row: row 0 is empty, row 5 is "f"
      // and row 6 is "gg". Empty texts thus fall among the others.
      case FieldKind::kString: err = f.AppendString(std::string(r % 4, 'a' + r % 26)); break;
      case FieldKind::kJson: err = f.AppendString(r % 2 ? "{\"a\":[1,2]}" : "null"); break;
      case FieldKind::kBool: err = f.AppendBool(r % 2 == 0); break;
      case FieldKind::kTime: err = f.AppendTime(r == 2 ? INT64_MIN : -250000000 * i); break;
      default: FAIL() << "unexpected kind";
    }
    // A failed ASSERT leaves only this function; AllKindsFrame carries on with the next kind,
    // though the test is marked as failed.
    ASSERT_TRUE(err.ok()) << err.message();
  }
}

// Builds one field for each of the kinds numbered 1 to 30: fifteen base kinds and their nullable
// forms. A kind with a higher number would not be covered until the bound is raised.
Frame AllKindsFrame(size_t rows) {
  Frame frame("all");
  frame.SetRefID("K");
  for (int n = 1; n <= 30; ++n) {
    const FieldKind k = static_cast<FieldKind>(n);
    FillField(*frame.AddField(std::make_unique<Field>(std::string(FieldKindName(k)), k)), rows);
  }
  return frame;
}

TEST(ArrowTest, AllThirtyKindsWithAbsentValues) {
  // 11 rows: bitmaps with a partial last byte; nullable kinds hold nulls.
  const Frame frame = AllKindsFrame(11);
  CheckEveryWay(frame);
  for (const auto& f : frame.fields()) {
    if (IsNullable(f->kind())) {
      // Of rows 0 to 10, FillField leaves out 1, 4, 7 and 10.
      EXPECT_EQ(f->NullCount(), 4u) << f->name();
    }
  }
}

TEST(ArrowTest, NullableFieldWithoutAbsentValuesHasEmptyValidity) {
  Frame frame("metrics");
  Field* f = frame.AddField(std::make_unique<Field>("v", FieldKind::kNullableFloat64));
  ASSERT_TRUE(f->AppendFloat64(1).ok());
  const std::string file = CheckEveryWay(frame);
  Result<ArrowFileLayout> layout = InspectArrowFile(file);
  ASSERT_TRUE(layout.ok());
  // Buffer 0 is the validity bitmap. Without absent values it has length 0 even though the kind is
  // nullable, and readers take that as every row being present.
  EXPECT_EQ(layout->messages.at(1).buffers.at(0).length, 0);
}

TEST(ArrowTest, MetadataLabelsAndConfigAreSortedByKey) {
  Frame frame("metrics");
  frame.SetRefID("A");
  frame.set_meta(R"({"executedQueryString":"x"})");
  Field* v = frame.AddField(
      std::make_unique<Field>("v", FieldKind::kFloat64, std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}));
  v->set_config(R"({"unit":"s"})");
  // An empty label map is not the same as no labels: it must come back as "{}". The name repeats
  // that of the first field, which is allowed.
  Field* w = frame.AddField(std::make_unique<Field>("v", FieldKind::kInt64, std::map<std::string, std::string>{}));
  ASSERT_TRUE(v->AppendFloat64(1).ok());
  ASSERT_TRUE(w->AppendInt(1).ok());
  const std::string file = CheckEveryWay(frame);
  OracleView o(file);
  ASSERT_TRUE(o.ok());
  // Spelled out by hand rather than taken from WantFieldMetadata, so that a mistake shared by the
  // helper and the encoder would still show.
  EXPECT_EQ(Pairs(o["metadata"]),
            (PairList{{"meta", R"({"executedQueryString":"x"})"}, {"name", "metrics"}, {"refId", "A"}}));
  EXPECT_EQ(Pairs(o.field(0)["metadata"]),
            (PairList{{"config", R"({"unit":"s"})"}, {"labels", R"({"a":"1","b":"2"})"}, {"tstype", "number"}}));
  EXPECT_EQ(Pairs(o.field(1)["metadata"]), (PairList{{"labels", "{}"}, {"tstype", "number"}}));
}

// Goes without CheckEveryWay because WantFieldMetadata builds its labels without escaping and
// would expect the wrong text here.
TEST(ArrowTest, LabelTextsAreEscapedAsJson) {
  Frame frame("metrics");
  frame.AddField(
      std::make_unique<Field>("v", FieldKind::kFloat64, std::map<std::string, std::string>{{"k\"", "<a&b>\n"}}));
  Result<std::string> file = EncodeFrame(frame);
  ASSERT_TRUE(file.ok());
  OracleView o(*file);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(Pairs(o.field(0)["metadata"]).at(0).second, R"({"k\"":"\u003ca\u0026b\u003e\n"})");
  Result<Frame> back = DecodeFrame(*file);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->fields()[0]->labels()->at("k\""), "<a&b>\n");
}

TEST(ArrowTest, LengthCheckFailuresAreTheEncodingsFailures) {
  Frame uneven("metrics");
  Field* a = uneven.AddField(std::make_unique<Field>("a", FieldKind::kFloat64));
  uneven.AddField(std::make_unique<Field>("b", FieldKind::kString));
  ASSERT_TRUE(a->AppendFloat64(1).ok());
  Result<std::string> file = EncodeFrame(uneven);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "frame has different field lengths, field 0 is len 1 but field 1 is len 0");

  Frame holey("metrics");
  holey.AddField(std::make_unique<Field>("a", FieldKind::kFloat64));
  holey.AddField(nullptr);
  std::string out = "old contents";
  Error err = EncodeFrameInto(holey, out);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "frame's field at index 1 is nil");
  // A failed encoding leaves the output empty, so a caller cannot take the old contents for a new
  // file.
  EXPECT_TRUE(out.empty());
}

// One null frame fails the whole list, although the frame before it is sound; no partial list is
// returned.
TEST(ArrowTest, FrameListsStopAtTheFirstFailure) {
  std::vector<std::unique_ptr<Frame>> frames;
  frames.push_back(std::make_unique<Frame>(TwoRowFrame()));
  frames.push_back(nullptr);
  Result<std::vector<std::string>> files = EncodeFrames(frames);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(), "frame can not be nil");

  frames.pop_back();
  // A frame with no fields is valid and still takes its place in the list, so the results line up
  // with the frames.
  frames.push_back(std::make_unique<Frame>("metrics"));
  files = EncodeFrames(frames);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], *EncodeFrame(*frames[0]));
}

// The result's id only fills a gap: the first frame has none and gets "B", the second keeps its
// own "C".
TEST(ArrowTest, ResultFramesTakeTheResultsReferenceIdWhenTheyHaveNone) {
  std::vector<std::unique_ptr<Frame>> frames;
  frames.push_back(std::make_unique<Frame>("metrics"));
  frames.push_back(std::make_unique<Frame>("metrics"));
  frames[1]->SetRefID("C");
  Result<std::vector<std::string>> files = EncodeResultFrames("B", frames);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(DecodeFrame((*files)[0])->refId(), "B");
  EXPECT_EQ(DecodeFrame((*files)[1])->refId(), "C");
  OracleView o((*files)[0]);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(Pairs(o["metadata"]), (PairList{{"name", "metrics"}, {"refId", "B"}}));

  std::vector<std::unique_ptr<Frame>> none;
  files = EncodeResultFrames("B", none);
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());

  none.push_back(nullptr);
  files = EncodeResultFrames("B", none);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(), "frame can not be nil");
}

// The larger frame goes first, so that anything left over from it in the buffer would show in the
// smaller file.
TEST(ArrowTest, ReusedBufferGivesTheSameBytes) {
  const Frame big = AllKindsFrame(100);
  const Frame small = TwoRowFrame();
  std::string out;
  ASSERT_TRUE(EncodeFrameInto(big, out).ok());
  ASSERT_TRUE(EncodeFrameInto(small, out).ok());
  EXPECT_EQ(out, *EncodeFrame(small));
}

// Leaves out the oracle and relies on the structure checks, the round trip and the comparison of
// the pieces.
TEST(ArrowTest, LargerFramesRoundTrip) {
  const Frame frame = AllKindsFrame(5000);
  Result<std::string> file = EncodeFrame(frame);
  ASSERT_TRUE(file.ok());
  ExpectSoundStructure(frame, *file);
  Result<Frame> back = DecodeFrame(*file);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ExpectSameFrame(frame, *back);
  EXPECT_EQ(JoinedPieces(frame), *file);
}

// In pieces, large columns are not copied: their pieces are the frame's own
// buffers; small ones are copied among the encoder's bytes.
TEST(ArrowTest, PiecesPointAtLargeColumnsOnly) {
  Frame frame("metrics");
  Field* wide = frame.AddField(std::make_unique<Field>("wide", FieldKind::kFloat64));
  Field* text = frame.AddField(std::make_unique<Field>("text", FieldKind::kString));
  Field* flag = frame.AddField(std::make_unique<Field>("flag", FieldKind::kBool));
  // With 10000 rows, `wide` has 80000 bytes, the offsets of `text` 40004 (10001 of 4 bytes) and
  // its data 10000. The first two are large enough to be used in place; the last is not.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(wide->AppendFloat64(i).ok());
    ASSERT_TRUE(text->AppendString(i % 2 == 0 ? "ab" : "").ok());
    ASSERT_TRUE(flag->AppendBool(i % 3 == 0).ok());
  }
  ArrowPieces pieces;
  ASSERT_TRUE(EncodeFramePieces(frame, pieces).ok());
  std::vector<const char*> starts;
  pieces.ForEach([&](std::string_view piece) { starts.push_back(piece.data()); });
  // Compares addresses, not contents: a piece counts only if it starts exactly where the column's
  // own buffer does. The length of the argument plays no part, which is why 1 will do for the
  // offsets.
  const auto points_at = [&](std::string_view bytes) {
    return std::find(starts.begin(), starts.end(), bytes.data()) != starts.end();
  };
  EXPECT_TRUE(points_at(wide->FixedBytes()));
  EXPECT_TRUE(points_at({reinterpret_cast<const char*>(text->Offsets().data()), 1}));
  EXPECT_FALSE(points_at(text->TextBytes()));  // 10 KB: copied
  EXPECT_EQ(JoinedPieces(frame), *EncodeFrame(frame));

  Frame uneven = TwoRowFrame();
  // Field 0 now has three rows and field 1 two, so both encoders must refuse the frame with the
  // same message.
  ASSERT_TRUE(uneven.fields()[0]->AppendString("extra").ok());
  EXPECT_EQ(JoinedPieces(uneven), EncodeFrame(uneven).error().message());
}

// ---------------------------------------------------------------------------
// The reader on malformed input: an error, never a crash.

TEST(ArrowReaderTest, RefusesBrokenFraming) {
  struct Case {
    std::string file;
    std::string message;
  };
  const std::string good = *EncodeFrame(TwoRowFrame());
  std::string bad_footer = good;
  // The footer length is the 4 bytes before the closing magic, hence 10 from the end. Read as
  // little-endian, ff ff ff 7f is 2147483647, the largest int32, so a sum with the file size must
  // not overflow.
  bad_footer.replace(bad_footer.size() - 10, 4, "\xff\xff\xff\x7f");
  std::string no_marker = good;
  // Byte 8 is the first after the leading magic and the first of the schema message's continuation
  // marker.
  no_marker[8] = 0;
  const std::vector<Case> cases = {
      {"", "malformed Arrow file: no ARROW1 magic at its start and end"},
      {"ARROW1\0\0ARROW1", "malformed Arrow file: no ARROW1 magic at its start and end"},
      {good.substr(0, good.size() - 1), "malformed Arrow file: no ARROW1 magic at its start and end"},
      {bad_footer, "malformed Arrow file: footer length 2147483647 does not fit the file"},
      {no_marker, "malformed Arrow file: message at 8 lacks the continuation marker"},
  };
  for (const Case& c : cases) {
    Result<Frame> frame = DecodeFrame(c.file);
    ASSERT_FALSE(frame.ok()) << c.message;
    EXPECT_EQ(frame.error().message(), c.message);
  }
}

TEST(ArrowReaderTest, SurvivesEveryTruncationAndByteChange) {
  // Every position of a small file with a nullable column, then random
  // changes all over a file of every kind.
  Frame small = TwoRowFrame();
  // Two rows, one absent, to match the other columns and to put a validity bitmap with contents
  // into the file.
  Field* n = small.AddField(std::make_unique<Field>("n", FieldKind::kNullableInt64));
  ASSERT_TRUE(n->AppendNull().ok());
  ASSERT_TRUE(n->AppendInt(-5).ok());
  const std::string good = *EncodeFrame(small);
  // Most results are dropped: reaching the next call without a crash is what counts. Adding the
  // closing magic lets a shortened file get past the first check and reach the parsing behind it.
  for (size_t len = 0; len < good.size(); ++len) {
    (void)DecodeFrame(good.substr(0, len) + "ARROW1");  // keeps a closing magic
    (void)DecodeFrame(good.substr(0, len));
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (unsigned char v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string changed = good;
      changed[i] = static_cast<char>(v);
      Result<Frame> got = DecodeFrame(changed);
      // A change may land where it does no harm, in padding or in a value, so success is allowed.
      // The fields then only have to exist.
      if (got.ok()) {
        for (const auto& f : got->fields()) EXPECT_NE(f, nullptr);
      }
    }
  }
  const std::string every = *EncodeFrame(AllKindsFrame(3));
  // The fixed seed makes the changes the same in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 1000; ++round) {
    std::string changed = every;
    for (int k = 0; k < 4; ++k) changed[rng() % changed.size()] = static_cast<char>(rng());
    (void)DecodeFrame(changed);
  }
}

TEST(ArrowReaderTest, ReportsAnEndOfStreamMarker) {
  // A stream-style end marker before the footer is reported, not hidden.
  std::string file = *EncodeFrame(TwoRowFrame());
  Result<ArrowFileLayout> layout = InspectArrowFile(file);
  ASSERT_TRUE(layout.ok());
  // Inserting just before the footer moves no message, so the offsets in the footer still hold.
  // The footer itself is found from the end of the file through its length, which does not change
  // either.
  const size_t footer = layout->footer_offset;
  file.insert(footer, std::string("\xff\xff\xff\xff\0\0\0\0", 8));
  Result<ArrowFileLayout> marked = InspectArrowFile(file);
  ASSERT_TRUE(marked.ok()) << marked.error().message();
  EXPECT_TRUE(marked->end_of_stream_marker);
}

}  // namespace
}  // namespace quarnix
