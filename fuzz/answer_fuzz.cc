// Fuzz target: a search answer's way to the host. The input is the answer
// body; it is decoded, converted into the query's frame and written as an
// Arrow file, as a query does. Our own Arrow reader must then give back
// exactly that frame: any difference in a name, a kind or a value bit
// aborts the run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frames/arrow.h"
#include "frames/reader/arrow_reader.h"
#include "fuzz/fuzz_support.h"
#include "pkg/plugin/client/query_response.h"
#include "pkg/plugin/fields/metrics_frame.h"

namespace quarnix {
namespace {

constexpr char kTarget[] = "answer_fuzz";

void Run(const uint8_t* data, size_t size) {
  Result<QueryResponse> response = DecodeQueryResponse(std::string(reinterpret_cast<const char*>(data), size));
  if (!response.ok()) return;
  Result<std::unique_ptr<Frame>> frame = metricsFrame("metrics", *response, "A");
  if (!frame.ok()) return;
  // A row shorter than the columns leaves the fields of different lengths,
  // which the encoder refuses; that is the only refusal expected here.
  Result<std::string> file = EncodeFrame(**frame);
  if (!file.ok()) {
    if (!(*frame)->CheckLengths().ok()) return;
    fuzz::Fail(kTarget, "a converted frame cannot be written: " + file.error().message());
  }
  Result<Frame> read = DecodeFrame(*file);
  if (!read.ok()) fuzz::Fail(kTarget, "the written file cannot be read: " + read.error().message());
  if (std::string difference = fuzz::FrameDifference(**frame, *read); !difference.empty()) {
    fuzz::Fail(kTarget, "the file reads back as another frame: " + difference);
  }
}

}  // namespace
}  // namespace quarnix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnix::Run(data, size);
  return 0;
}
