// Numbers of the Arrow IPC metadata that our writer and reader share: the
// member ids of the FlatBuffers tables and the enumeration values, as the
// Arrow columnar format documents them. Only what frames need is listed.
#ifndef QUARNIX_FRAMES_ARROW_FORMAT_H_
#define QUARNIX_FRAMES_ARROW_FORMAT_H_

#include <cstdint>
#include <string_view>

namespace quarnix::arrow_format {

// The first 8 bytes of a file ("ARROW1" and two bytes of padding) and its last 6.
inline constexpr std::string_view kMagic{"ARROW1", 6};
inline constexpr std::string_view kLeadingMagic{"ARROW1\0\0", 8};
inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;

inline constexpr int16_t kMetadataV5 = 4;
inline constexpr int16_t kLittleEndian = 0;

// MessageHeader union.
inline constexpr uint8_t kHeaderSchema = 1;
inline constexpr uint8_t kHeaderDictionaryBatch = 2;
inline constexpr uint8_t kHeaderRecordBatch = 3;

// Type union.
inline constexpr uint8_t kTypeInt = 2;
inline constexpr uint8_t kTypeFloatingPoint = 3;
inline constexpr uint8_t kTypeBinary = 4;
inline constexpr uint8_t kTypeUtf8 = 5;
inline constexpr uint8_t kTypeBool = 6;
inline constexpr uint8_t kTypeTimestamp = 10;

// Precision of FloatingPoint.
inline constexpr int16_t kPrecisionHalf = 0;
inline constexpr int16_t kPrecisionSingle = 1;
inline constexpr int16_t kPrecisionDouble = 2;

// TimeUnit of Timestamp.
inline constexpr int16_t kNanosecond = 3;

// Table member ids.
namespace message {
enum : uint16_t { kVersion = 0, kHeaderType = 1, kHeader = 2, kBodyLength = 3 };
}
namespace schema {
enum : uint16_t { kEndianness = 0, kFields = 1, kCustomMetadata = 2 };
}
namespace field {
enum : uint16_t {
  kName = 0,
  kNullable = 1,
  kTypeType = 2,
  kType = 3,
  kDictionary = 4,
  kChildren = 5,
  kCustomMetadata = 6,
};
}
namespace key_value {
enum : uint16_t { kKey = 0, kValue = 1 };
}
namespace int_type {
enum : uint16_t { kBitWidth = 0, kIsSigned = 1 };
}
namespace floating_point {
enum : uint16_t { kPrecision = 0 };
}
namespace timestamp {
enum : uint16_t { kUnit = 0, kTimezone = 1 };
}
namespace record_batch {
enum : uint16_t { kLength = 0, kNodes = 1, kBuffers = 2, kCompression = 3 };
}
namespace footer {
enum : uint16_t { kVersion = 0, kSchema = 1, kDictionaries = 2, kRecordBatches = 3 };
}

// Structs, little-endian: FieldNode {length, null_count}, Buffer {offset,
// length}, Block {offset, metaDataLength (int32, then 4 bytes of padding),
// bodyLength}.
struct FieldNode {
  int64_t length;
  int64_t null_count;
};
struct Buffer {
  int64_t offset;
  int64_t length;
};
struct Block {
  int64_t offset;
  int32_t metadata_length;
  int32_t padding;
  int64_t body_length;
};
static_assert(sizeof(FieldNode) == 16 && sizeof(Buffer) == 16 && sizeof(Block) == 24);

}  // namespace quarnix::arrow_format

#endif  // QUARNIX_FRAMES_ARROW_FORMAT_H_
