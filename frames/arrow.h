// The wire form of frames: each frame travels to the host as one complete
// Arrow IPC file (the random-access file format with a footer), little-endian,
// metadata version V5.
//
// A file holds the leading magic, the schema message, one record batch with
// all rows (none when the frame has no rows), and the footer with its length
// and the closing magic. There is no end-of-stream marker, no dictionary and
// no compression. Messages and body buffers are padded to 8 bytes.
//
// The frame's name and reference ID travel as schema metadata ("name",
// "refId", and "meta" when the frame has metadata); each field carries its
// type class under "tstype", plus "labels" (a JSON object) when it has labels
// and "config" when it has a field config. Pairs are sorted by key.
//
// Kinds map to Arrow types as follows (nullable twins alike, nullable flag
// set): Int*/Uint* to Int of that width and sign, Float32/Float64 to
// FloatingPoint SINGLE/DOUBLE, String to Utf8, Json to Binary, Bool to Bool,
// Time to Timestamp in nanoseconds without a time zone, Enum to unsigned
// 16-bit Int. Utf8 and Binary use 32-bit offsets, so a field whose text takes
// more than 2147483647 bytes in total is refused with an error rather than
// written with wrapped offsets.
//
// Each column is copied once into the output, which is sized once from the
// frame; or, in pieces (EncodeFramePieces), not copied at all. All functions
// are thread-compatible: they read the frame (the per-query helper also sets
// empty reference IDs) and touch nothing else.
#ifndef QUARNIX_FRAMES_ARROW_H_
#define QUARNIX_FRAMES_ARROW_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "frames/frame.h"

namespace quarnix {

// Writes the file of `frame` into `out`, replacing its contents but keeping
// its capacity, so a caller may reuse one buffer. Fails with the length
// check's message when the fields differ in length or one is absent. On
// failure `out` is left empty.
Error EncodeFrameInto(const Frame& frame, std::string& out);

// The file of a frame as a list of pieces, for a sender that writes it out
// without joining them: the bytes the encoder writes (metadata, padding,
// bitmaps, small columns), held here, and the frame's large column buffers,
// which the pieces point into. Joined in order, the pieces are the bytes
// EncodeFrameInto writes. The frame must stay alive and unchanged while the
// pieces are used. Move-only (the pieces point into the object).
class ArrowPieces {
 public:
  ArrowPieces() = default;
  ArrowPieces(ArrowPieces&&) = default;
  ArrowPieces& operator=(ArrowPieces&&) = default;

  // Calls fn(std::string_view) for each piece, in file order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const Piece& piece : pieces_) {
      fn(std::string_view(piece.data != nullptr ? piece.data : written_.data() + piece.offset, piece.size));
    }
  }
  // The length of the file.
  size_t size() const { return size_; }

  // One piece: `size` bytes at `data`, or at `offset` of written_ when
  // `data` is null.
  struct Piece {
    const char* data;
    size_t offset;
    size_t size;
  };

 private:
  friend Error EncodeFramePieces(const Frame& frame, ArrowPieces& out);

  std::string written_;
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

// Writes the file of `frame` into `out` in pieces; fails as EncodeFrameInto
// does, leaving `out` empty.
Error EncodeFramePieces(const Frame& frame, ArrowPieces& out);

// The file of `frame` as a new byte string.
Result<std::string> EncodeFrame(const Frame& frame);

// The files of `frames` in order, or the first failure; a null entry fails
// with "frame can not be nil".
Result<std::vector<std::string>> EncodeFrames(const std::vector<std::unique_ptr<Frame>>& frames);

// Files the frames of one per-query result under `ref_id`: every frame whose
// reference ID is empty takes `ref_id` (others keep theirs). A null entry
// fails with "frame can not be nil".
Error SetResultRefIds(std::string_view ref_id, std::vector<std::unique_ptr<Frame>>& frames);

// The encoded frames of one per-query result filed under `ref_id`: as by SetResultRefIds,
// then the list is encoded as by EncodeFrames. No frames give an empty list.
Result<std::vector<std::string>> EncodeResultFrames(std::string_view ref_id,
                                                    std::vector<std::unique_ptr<Frame>>& frames);

// The type class written under "tstype" for `kind` ("number", "string",
// "boolean", "time", "other", "enum"); empty for Unknown.
std::string_view TypeClass(FieldKind kind);

}  // namespace quarnix

#endif  // QUARNIX_FRAMES_ARROW_H_
