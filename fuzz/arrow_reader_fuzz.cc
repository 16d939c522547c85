// Fuzz target: our Arrow reader on arbitrary bytes. Reading must end in a
// frame or an error, never a fault. A frame that is read and that the
// writer accepts must read back the same after writing it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frames/arrow.h"
#include "frames/reader/arrow_reader.h"
#include "fuzz/fuzz_support.h"

namespace quarnix {
namespace {

constexpr char kTarget[] = "arrow_reader_fuzz";

void Run(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  (void)InspectArrowFile(file);
  Result<Frame> frame = DecodeFrame(file);
  if (!frame.ok()) return;
  Result<std::string> rewritten = EncodeFrame(*frame);
  if (!rewritten.ok()) return;
  Result<Frame> again = DecodeFrame(*rewritten);
  if (!again.ok()) fuzz::Fail(kTarget, "a rewritten file cannot be read: " + again.error().message());
  if (std::string difference = fuzz::FrameDifference(*frame, *again); !difference.empty()) {
    fuzz::Fail(kTarget, "a rewritten file reads as another frame: " + difference);
  }
}

}  // namespace
}  // namespace quarnix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnix::Run(data, size);
  return 0;
}
