/*
 * Builds sample query responses, runs each through two encoders and requires the same wire bytes
 * from both. A case's factory is called once for EncodeQueryDataResponse, whose message protobuf
 * serializes, and once for QueryDataWire::Encode. The joined pieces are compared directly when
 * there is at most one result, and otherwise as a sorted list of map entries. The wire is then
 * turned into a gRPC byte buffer, which empties it, so the joined copy is taken first and compared
 * with the dumped slices.
 */
#include "host/query_data_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "backend.pb.h"
#include "base/strings.h"
#include "host/protocol.h"

namespace quarnix {
namespace {

// A frame of `rows` rows: a time, a number and a text column (`text_bytes`
// bytes per value), with reference ID `ref_id`.
std::unique_ptr<Frame> MakeFrame(size_t rows, size_t text_bytes, std::string ref_id = "") {
  auto frame = std::make_unique<Frame>("metrics");
  frame->SetRefID(std::move(ref_id));
  Field* when = frame->AddField(std::make_unique<Field>("when", FieldKind::kTime));
  Field* value = frame->AddField(std::make_unique<Field>("value", FieldKind::kFloat64));
  Field* text = frame->AddField(std::make_unique<Field>("text", FieldKind::kString));
  for (size_t i = 0; i < rows; ++i) {
    EXPECT_TRUE(when->AppendTime(static_cast<int64_t>(i) * 1000000).ok());
    EXPECT_TRUE(value->AppendFloat64(static_cast<double>(i) / 3).ok());
    // The letter follows the row number and starts again at 'a' after 26 rows; with `text_bytes` 0
    // the values are empty strings, though the column still has a value per row.
    EXPECT_TRUE(text->AppendString(std::string(text_bytes, static_cast<char>('a' + i % 26))).ok());
  }
  return frame;
}

QueryResult WithFrames(std::vector<std::unique_ptr<Frame>> frames) {
  QueryResult result;
  result.frames = std::move(frames);
  return result;
}

// A result with an error and no frames. A status of 0 or an empty source stands for "not set", so
// the cases can leave either out.
QueryResult Failed(int status, std::string message, std::string source = "") {
  QueryResult result;
  result.status = status;
  result.error = Error::New(std::move(message));
  result.errorSource = std::move(source);
  return result;
}

// Takes the frames by value and moves them in one at a time, in argument order: a unique_ptr
// cannot be copied, which a braced initializer list would require.
template <typename... Frames>
std::vector<std::unique_ptr<Frame>> List(Frames... frames) {
  std::vector<std::unique_ptr<Frame>> list;
  (list.push_back(std::move(frames)), ...);
  return list;
}

// The top-level fields of a serialized QueryDataResponse (each one entry of
// its map, tag and length included), sorted; empty on malformed bytes.
std::vector<std::string> SortedEntries(const std::string& bytes) {
  // Empty input also gives an empty list, so a caller has to check the number of entries to tell
  // malformed bytes from a message without results.
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t start = at;
    if (bytes[at++] != 0x0A) return {};
    uint64_t length = 0;
    // Reads a varint, lowest seven bits first, until a byte without the high bit. The bytes AC 02
    // give 0x2C + (2 << 7) = 44 + 256 = 300.
    for (int shift = 0; at < bytes.size(); shift += 7) {
      const auto b = static_cast<uint8_t>(bytes[at++]);
      length |= uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) break;
    }
    // Compared with the bytes that are left, not as `at + length`, which could wrap around for a
    // huge length.
    if (length > bytes.size() - at) return {};
    at += length;
    entries.push_back(bytes.substr(start, at - start));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Every case is built twice, once for each encoder: the wire bytes must be
// protobuf's serialization of EncodeQueryDataResponse's message. Protobuf
// writes a map's entries in an order of its own choosing, different from one
// map to the next (its hash is seeded anew), so with several results the
// entries are compared each byte for byte, in any order.
TEST(QueryDataWireTest, BytesAreThoseOfTheSerializedMessage) {
  struct Case {
    std::string name;
    // A factory and not a value: the response owns its frames through unique_ptr, so it cannot be
    // copied, and encoding may change the results it is given.
    std::function<HostQueryResponse()> make;
  };
  const std::vector<Case> cases = {
      {"no results", [] { return HostQueryResponse(); }},
      {"one frame",
       [] {
         HostQueryResponse r;
         r["A"] = WithFrames(List(MakeFrame(3, 2)));
         return r;
       }},
      {"an empty result under an empty reference ID",
       [] {
         HostQueryResponse r;
         r[""] = QueryResult();
         return r;
       }},
      {"failures with and without status and source",
       [] {
         HostQueryResponse r;
         r["A"] = Failed(400, "json unmarshal error: bad", "plugin");
         r["B"] = Failed(0, "remote request error: Post \"x\": refused");
         r["C"] = Failed(700, "odd status");
         QueryResult partial = WithFrames(List(MakeFrame(1, 1)));
         partial.status = 206;
         partial.errorSource = "downstream";
         r["D"] = std::move(partial);
         return r;
       }},
      {"several frames, with and without their own reference ID",
       [] {
         HostQueryResponse r;
         r["A"] = WithFrames(List(MakeFrame(2, 1), MakeFrame(0, 0, "own"), MakeFrame(5, 3)));
         return r;
       }},
      {"frames that cannot be encoded fail their result only",
       [] {
         HostQueryResponse r;
         r["A"] = WithFrames(List(MakeFrame(2, 1), std::unique_ptr<Frame>()));
         std::unique_ptr<Frame> uneven = MakeFrame(2, 1);
         // Gives the time column three values while the other two columns keep two, so the columns
         // differ in length.
         EXPECT_TRUE(uneven->fields()[0]->AppendTime(1).ok());
         r["B"] = WithFrames(List(std::move(uneven)));
         r["C"] = WithFrames(List(MakeFrame(1, 1)));
         return r;
       }},
      {"many results",
       [] {
         HostQueryResponse r;
         for (const char* id : {"A", "B", "", "Z", "caf\xc3\xa9", "query-with-a-longer-name", "7", "b"}) {
           // The row count follows the ID's length in bytes, so most frames differ in size: ""
           // gets one row, and the accented ID, five bytes in UTF-8, gets six.
           r[id] = WithFrames(List(MakeFrame(std::string(id).size() + 1, 2)));
         }
         return r;
       }},
      {"large frames (columns pointed at, lengths of three varint bytes)",
       [] {
         HostQueryResponse r;
         // The first frame holds 20000 * 40 = 800,000 bytes of text alone; three varint bytes
         // cover lengths from 16,384 to 2,097,151.
         r["A"] = WithFrames(List(MakeFrame(20000, 40), MakeFrame(100000, 0)));
         r["B"] = Failed(504, "deadline");
         return r;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostQueryResponse for_message = c.make();
    pluginv2::QueryDataResponse message;
    ASSERT_TRUE(EncodeQueryDataResponse(for_message, &message).ok());
    const std::string want = message.SerializeAsString();

    Result<QueryDataWire> wire = QueryDataWire::Encode(c.make());
    ASSERT_TRUE(wire.ok()) << wire.error().message();
    EXPECT_EQ(wire->size(), want.size());
    const std::string joined = wire->Joined();
    // A single entry leaves no order to vary, so the whole message must match. EXPECT_TRUE on the
    // comparison keeps megabytes of binary out of a failure's output.
    if (message.responses_size() <= 1) {
      EXPECT_TRUE(joined == want);
    }
    // Without this count, two malformed byte strings would both give empty lists and pass the
    // comparison below.
    EXPECT_EQ(SortedEntries(joined).size(), static_cast<size_t>(message.responses_size()));
    EXPECT_TRUE(SortedEntries(joined) == SortedEntries(want));

    // And so are the bytes gRPC is handed.
    grpc::ByteBuffer buffer = std::move(*wire).ToByteBuffer();
    std::vector<grpc::Slice> slices;
    // If the buffer is not valid nothing is dumped and `sent` stays empty, which then matches only
    // a message of no bytes, as in the case without results.
    if (buffer.Valid()) {
      ASSERT_TRUE(buffer.Dump(&slices).ok());
    }
    std::string sent;
    for (const grpc::Slice& slice : slices) sent.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    EXPECT_TRUE(sent == joined);
    pluginv2::QueryDataResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(sent));
    EXPECT_EQ(parsed.responses_size(), message.responses_size());
  }
}

}  // namespace
}  // namespace quarnix
