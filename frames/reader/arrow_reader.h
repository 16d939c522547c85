// A reader for the Arrow IPC files that frames are written as (see arrow.h),
// for tests and developer tools. It reads any file of the kinds our writer
// produces, also with several record batches, and refuses everything else
// (dictionaries, compression, nested or other types) with an Error.
//
// The input is untrusted: every offset and length is checked against the
// bytes before use, so a malformed file gives an Error, never a crash.
//
// All functions are pure and thread-safe.
#ifndef QUARNIX_FRAMES_READER_ARROW_READER_H_
#define QUARNIX_FRAMES_READER_ARROW_READER_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "frames/arrow_format.h"
#include "frames/frame.h"

namespace quarnix {

// One framed message of a file.
struct ArrowMessageInfo {
  uint64_t offset = 0;           // from the start of the file
  uint64_t metadata_length = 0;  // marker, length word, metadata and padding
  uint64_t body_length = 0;
  int16_t version = 0;
  uint8_t header_type = 0;  // arrow_format::kHeader*
  // Record batches only.
  int64_t length = 0;
  std::vector<arrow_format::FieldNode> nodes;
  std::vector<arrow_format::Buffer> buffers;  // offsets from the body start
};

// Where everything lies in a file.
struct ArrowFileLayout {
  uint64_t file_size = 0;
  std::vector<ArrowMessageInfo> messages;  // in file order, up to the footer
  bool end_of_stream_marker = false;       // a zero-length message was met
  uint64_t footer_offset = 0;
  uint64_t footer_length = 0;
  int16_t footer_version = 0;
  size_t schema_fields = 0;
  std::vector<arrow_format::Block> dictionary_blocks;
  std::vector<arrow_format::Block> record_batch_blocks;
};

// The layout of `file`, or an Error when its framing is broken.
Result<ArrowFileLayout> InspectArrowFile(std::string_view file);

// The frame held by `file`: name, reference ID and metadata from the schema,
// fields with kinds (from the Arrow type, the nullable flag and "tstype"),
// labels, config and all values.
Result<Frame> DecodeFrame(std::string_view file);

}  // namespace quarnix

#endif  // QUARNIX_FRAMES_READER_ARROW_READER_H_
