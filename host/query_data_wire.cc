#include "host/query_data_wire.h"

#include <grpcpp/support/slice.h>

#include <climits>
#include <utility>

#include "backend.pb.h"
#include "base/error.h"
#include "base/proto_wire.h"
#include "frames/arrow.h"
#include "host/protocol.h"

namespace quarnix {

namespace {

// Wire type 2 (length-delimited) tags of field 1 and 2.
constexpr char kField1 = 0x0A;
constexpr char kField2 = 0x12;

// The bytes of a length-delimited field of `length` bytes, tag included.
size_t FieldSize(size_t length) { return 1 + VarintSize(length) + length; }

}  // namespace

struct QueryDataWire::Holder {
  HostQueryResponse response;
  std::vector<ArrowPieces> files;
  std::string written;  // everything else: tags, lengths, keys, other fields
};

Result<QueryDataWire> QueryDataWire::Encode(HostQueryResponse response) {
  auto holder = std::make_shared<Holder>();
  holder->response = std::move(response);

  // The message without its frames, built as EncodeQueryDataResponse builds
  // it (so its map iterates in the same order); each result's files go to
  // holder->files, in order, with their range noted by reference ID.
  pluginv2::QueryDataResponse message;
  auto* responses = message.mutable_responses();
  std::map<std::string_view, std::pair<size_t, size_t>> files_of;
  for (auto& [ref_id, result] : holder->response) {
    pluginv2::DataResponse& wire = (*responses)[ref_id];
    const size_t first = holder->files.size();
    Error failure = SetResultRefIds(ref_id, result.frames);
    for (size_t i = 0; failure.ok() && i < result.frames.size(); ++i) {
      failure = EncodeFramePieces(*result.frames[i], holder->files.emplace_back());
    }
    if (failure) {
      holder->files.resize(first);
      FailResultFrames(result, failure);
    }
    files_of[ref_id] = {first, holder->files.size()};
    EncodeResultFields(result, &wire);
  }

  // Each entry: its tag and length, the key field, the value's tag and
  // length, the frames (tag, length, file), then the value's other fields.
  // Pieces are noted as ranges first: `written` grows as they are noted.
  struct Range {
    const ArrowPieces* file;  // null: written[offset, offset + size)
    size_t offset;
    size_t size;
  };
  std::vector<Range> ranges;
  std::string& written = holder->written;
  size_t total = 0;  // a message over 2 GiB is refused at the end
  const auto note_written = [&](size_t from) {
    ranges.push_back({nullptr, from, written.size() - from});
    total += written.size() - from;
  };
  for (const auto& [key, value] : message.responses()) {
    const std::string others = value.SerializeAsString();
    const auto [first, end] = files_of.at(key);
    size_t value_size = others.size();
    for (size_t i = first; i < end; ++i) value_size += FieldSize(holder->files[i].size());
    const size_t entry_size = FieldSize(key.size()) + FieldSize(value_size);
    size_t from = written.size();
    written.push_back(kField1);
    AppendVarint(written, entry_size);
    written.push_back(kField1);
    AppendVarint(written, key.size());
    written += key;
    written.push_back(kField2);
    AppendVarint(written, value_size);
    for (size_t i = first; i < end; ++i) {
      written.push_back(kField1);
      AppendVarint(written, holder->files[i].size());
      note_written(from);
      ranges.push_back({&holder->files[i], 0, holder->files[i].size()});
      total += holder->files[i].size();
      from = written.size();
    }
    written += others;
    note_written(from);
  }
  if (total > static_cast<size_t>(INT_MAX)) {
    // As gRPC words a message that protobuf refuses to serialize.
    return Error::WithGrpcStatus(static_cast<int>(grpc::StatusCode::INTERNAL), "Failed to serialize message");
  }

  QueryDataWire wire;
  for (const Range& range : ranges) {
    if (range.size == 0) continue;
    if (range.file == nullptr) {
      wire.pieces_.emplace_back(written.data() + range.offset, range.size);
    } else {
      range.file->ForEach([&](std::string_view piece) { wire.pieces_.push_back(piece); });
    }
  }
  wire.size_ = total;
  wire.holder_ = std::move(holder);
  return wire;
}

std::string QueryDataWire::Joined() const {
  std::string joined;
  joined.reserve(size_);
  for (std::string_view piece : pieces_) joined += piece;
  return joined;
}

grpc::ByteBuffer QueryDataWire::ToByteBuffer() && {
  std::vector<grpc::Slice> slices;
  slices.reserve(pieces_.size());
  for (std::string_view piece : pieces_) {
    // Each slice holds a reference to the response; gRPC drops it once the
    // slice is sent.
    slices.emplace_back(
        const_cast<char*>(piece.data()), piece.size(),
        [](void* keep) { delete static_cast<std::shared_ptr<Holder>*>(keep); }, new std::shared_ptr<Holder>(holder_));
  }
  holder_.reset();
  pieces_.clear();
  size_ = 0;
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace quarnix
