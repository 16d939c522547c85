// ReadMetricsFrame reads the frame that metricsFrame makes straight from a
// search answer's bytes, without the parsed document that
// DecodeQueryResponse keeps, for answers of the usual form:
//
//   {"object":{"metadata":[...],"d":[[...],...]}}
//
// with any other members, in any place, left aside as the decoder leaves
// them. A large answer so costs neither a document several times its size
// nor the time to build and walk one.
//
// It takes two passes over the rows. The first checks the whole answer: that
// it is JSON (the parts it reads, and those it skips), that every cell fits
// its field by metricsFrame's rules, and that every row has one cell per
// column; meanwhile it writes every number, time and boolean into its
// column, and measures each string and notes where it begins. The second
// copies the strings into text sized exactly by the first, and gives back
// the pages of the answer that it has passed (PageVector::DiscardPrefix), so
// that answer and frame together take little more memory than the answer
// alone.
//
// Only what it is sure of is read here, the same way the general road reads
// it (simdjson's reading of numbers, metricsFrame's rules). Anything else
// makes it decline before the second pass and leave the body as it was: a
// key that is not plain text, a key of interest seen twice, "d" before
// "metadata", a null where an object or array is expected, no columns, a row
// of the wrong length, a cell that does not fit, a number written with more
// than 19 digits after its leading zeros or outside the range of normal doubles, an escaped
// surrogate that is not half of a pair, a control character in a string, invalid UTF-8, nesting deeper
// than 64, a body of 2 GiB or more. The caller then takes the general road
// (DecodeQueryResponse, metricsFrame and the length check), which gives the
// same frame, or the error that the answer deserves, word for word.
//
// Thread-safety: thread-safe; shares no state.
#ifndef QUARNIX_PKG_PLUGIN_FIELDS_ANSWER_READER_H_
#define QUARNIX_PKG_PLUGIN_FIELDS_ANSWER_READER_H_

#include <memory>
#include <string_view>

#include "base/page_vector.h"
#include "base/result.h"
#include "frames/frame.h"
#include "pkg/plugin/fields/metrics_frame.h"

namespace quarnix {

// The frame `name` with reference ID `refId` of the answer `body`, which
// must have kJsonPadding bytes of spare capacity after its end (they are
// overwritten). Null when the answer is left to the general road (`body`
// unchanged then). Once the second pass has begun `body` is being given
// back, so a failure there is an internal error, never a decline. With
// `nulls`, the answer's null cells are added to it as metricsFrame adds
// them; a decline leaves it as it was.
Result<std::unique_ptr<Frame>> ReadMetricsFrame(std::string_view name, PageVector<char>& body, std::string_view refId,
                                                NullCells* nulls = nullptr);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_FIELDS_ANSWER_READER_H_
