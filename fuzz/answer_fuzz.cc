// Fuzz target: a search answer's way to the host. The input is the answer
// body; it is decoded, converted into the query's frame and written as an
// Arrow file, as a query does. Our own Arrow reader must then give back
// exactly that frame: any difference in a name, a kind or a value bit
// aborts the run.
//
// A plain second reading of the same bytes (reference_frame.h) must agree
// with that road: the same frame and null cells, or both refusing the
// answer.
//
// The same body is also given to the direct reader, which a query tries
// first: it must decline (leaving the body as it was) or read exactly the
// frame of the general road, with the same null cells, and never fail nor
// read an answer that the general road refuses.
//
// The frame is then shaped into the logs and time-series formats: each
// shaping fails with its message or gives frames that can be written, and
// the frames of both roads are the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/page_vector.h"
#include "frames/arrow.h"
#include "frames/reader/arrow_reader.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/reference_frame.h"
#include "pkg/plugin/client/query_response.h"
#include "pkg/plugin/fields/answer_reader.h"
#include "pkg/plugin/fields/logs_frame.h"
#include "pkg/plugin/fields/metrics_frame.h"
#include "pkg/plugin/fields/series_frame.h"

namespace quarnix {
namespace {

constexpr char kTarget[] = "answer_fuzz";

// The other formats of a table frame and its null cells: the files of the
// logs frame and of the time-series frames, or the shaping's message. The
// logs frame uses the table up.
std::string Shaped(std::unique_ptr<Frame> table, const NullCells& nulls) {
  std::string out;
  const LogColumnNames columns{"", "message", "level"};
  Result<std::vector<std::unique_ptr<Frame>>> series = SeriesFrames(*table, nulls, "q");
  Result<std::unique_ptr<Frame>> logs = LogsFrame("logs", std::move(table), nulls, columns, "q");
  std::vector<std::unique_ptr<Frame>> frames;
  if (logs.ok()) {
    frames.push_back(std::move(*logs));
  } else {
    out += logs.error().message();
  }
  if (series.ok()) {
    for (auto& frame : *series) frames.push_back(std::move(frame));
  } else {
    out += series.error().message();
  }
  Result<std::vector<std::string>> files = EncodeFrames(frames);
  if (!files.ok()) fuzz::Fail(kTarget, "a shaped frame cannot be written: " + files.error().message());
  for (const std::string& file : *files) out += file;
  return out;
}

// The general road: the frame, or null when the answer fails its query
// (not JSON of the form, a misfit, a row shorter than the columns).
std::unique_ptr<Frame> GeneralRoad(std::string_view body, NullCells& nulls) {
  Result<QueryResponse> response = DecodeQueryResponse(std::string(body));
  if (!response.ok()) return nullptr;
  Result<std::unique_ptr<Frame>> frame = metricsFrame("metrics", *response, "A", &nulls);
  if (!frame.ok()) return nullptr;
  // A row shorter than the columns leaves the fields of different lengths,
  // which the encoder refuses; that is the only refusal expected here.
  Result<std::string> file = EncodeFrame(**frame);
  if (!file.ok()) {
    if (!(*frame)->CheckLengths().ok()) return nullptr;
    fuzz::Fail(kTarget, "a converted frame cannot be written: " + file.error().message());
  }
  Result<Frame> read = DecodeFrame(*file);
  if (!read.ok()) fuzz::Fail(kTarget, "the written file cannot be read: " + read.error().message());
  if (std::string difference = fuzz::FrameDifference(**frame, *read); !difference.empty()) {
    fuzz::Fail(kTarget, "the file reads back as another frame: " + difference);
  }
  return std::move(*frame);
}

void CheckAgainstReference(std::string_view body, const Frame* general, const NullCells& general_nulls) {
  NullCells nulls;
  const std::unique_ptr<Frame> reference = fuzz::ReferenceFrame(body, nulls);
  if (reference == nullptr && general != nullptr) {
    fuzz::Fail(kTarget, "the general road read an answer that the plain reading refuses");
  }
  if (reference != nullptr && general == nullptr) {
    fuzz::Fail(kTarget, "the general road refused an answer that the plain reading reads");
  }
  if (reference == nullptr) return;
  if (std::string difference = fuzz::FrameDifference(*reference, *general); !difference.empty()) {
    fuzz::Fail(kTarget, "the general road read another frame than the plain reading: " + difference);
  }
  if (nulls != general_nulls) fuzz::Fail(kTarget, "the general road noted other null cells than the plain reading");
}

void DirectRoad(std::string_view body, std::unique_ptr<Frame> general, const NullCells& general_nulls) {
  PageVector<char> buffer;
  buffer.reserve(body.size() + kJsonPadding);
  buffer.append(body.data(), body.size());
  NullCells nulls;
  Result<std::unique_ptr<Frame>> frame = ReadMetricsFrame("metrics", buffer, "A", &nulls);
  if (!frame.ok()) fuzz::Fail(kTarget, "the direct reader failed: " + frame.error().message());
  if (*frame == nullptr) {
    if (std::string_view(buffer.data(), buffer.size()) != body) {
      fuzz::Fail(kTarget, "the direct reader declined but changed the body");
    }
    if (general != nullptr) Shaped(std::move(general), general_nulls);
    return;
  }
  if (general == nullptr) fuzz::Fail(kTarget, "the direct reader read an answer that the general road refuses");
  if (std::string difference = fuzz::FrameDifference(*general, **frame); !difference.empty()) {
    fuzz::Fail(kTarget, "the direct reader read another frame: " + difference);
  }
  if (nulls != general_nulls) fuzz::Fail(kTarget, "the direct reader noted other null cells");
  if (Shaped(std::move(*frame), nulls) != Shaped(std::move(general), general_nulls)) {
    fuzz::Fail(kTarget, "the two roads' frames shape differently");
  }
}

void Run(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  NullCells nulls;
  std::unique_ptr<Frame> general = GeneralRoad(body, nulls);
  CheckAgainstReference(body, general.get(), nulls);
  DirectRoad(body, std::move(general), nulls);
}

}  // namespace
}  // namespace quarnix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnix::Run(data, size);
  return 0;
}
