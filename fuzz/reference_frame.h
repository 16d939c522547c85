// A second reading of a search answer, for answer_fuzz to hold the plugin's
// readers against. It is written to be obviously right rather than fast:
// the parser's document (ParseJsonDom of base/json.h), walked one member and
// one cell at a time by the rules that the answer's decoder states
// (pkg/plugin/client/query_response.h) and that its conversion states
// (pkg/plugin/fields/metrics_frame.h), with nothing shared with either but
// the parse, the reading of a column's texts and index (base/json_decode.h)
// and the frame itself.
#ifndef QUARNIX_FUZZ_REFERENCE_FRAME_H_
#define QUARNIX_FUZZ_REFERENCE_FRAME_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "frames/frame.h"

namespace quarnix::fuzz {

// The frame "metrics" with reference ID "A" of the answer `body`, with its
// null cells (row * columns + column, ascending) in `nulls`; null for an
// answer that fails its query: not JSON, a member of the wrong kind, a cell
// that does not fit its column, a row longer or shorter than the columns.
std::unique_ptr<Frame> ReferenceFrame(std::string_view body, std::vector<uint64_t>& nulls);

}  // namespace quarnix::fuzz

#endif  // QUARNIX_FUZZ_REFERENCE_FRAME_H_
