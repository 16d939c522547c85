// A strict reader of the Prometheus text exposition format 0.0.4, used to
// check what we answer to metrics collections (in our tests and in those of
// the serving code).
//
// Stricter than the format needs, in the ways our own writer is: the text is
// empty or ends with a line feed, there are no blank lines, tokens are
// separated by exactly one blank, and every family has its "# HELP" and
// "# TYPE" lines before its first sample. Checked beyond the grammar: a
// family's lines are contiguous and appear once, no sample repeats, label
// values use only the escapes \\ \" \n, help texts only \\ and \n, counters
// are not negative, and each histogram series has increasing "le" bounds
// ending with "+Inf", cumulative bucket counts, a _sum, and a _count equal to
// its "+Inf" bucket.
//
// Pure functions; thread-safe.
#ifndef QUARNIX_DIAGNOSTICS_TESTING_EXPOSITION_CHECK_H_
#define QUARNIX_DIAGNOSTICS_TESTING_EXPOSITION_CHECK_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quarnix {

struct ExpositionSample {
  std::string name;                                         // with its _bucket, _sum or _count suffix
  std::vector<std::pair<std::string, std::string>> labels;  // as written, unescaped
  double value = 0;
};

struct ExpositionFamily {
  std::string name;
  std::string help;                       // unescaped
  std::string type;                       // "counter", "gauge", "histogram", "summary" or "untyped"
  std::vector<ExpositionSample> samples;  // in the order written
};

struct Exposition {
  std::vector<ExpositionFamily> families;  // in the order written

  const ExpositionFamily* Find(std::string_view family_name) const;
  // The value of the sample with exactly this name and label set (labels in
  // any order), or nullopt.
  std::optional<double> Value(std::string_view sample_name,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> labels = {}) const;
};

// Reads and checks `text`; the error names the line and what is wrong.
Result<Exposition> ParseExposition(std::string_view text);

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_TESTING_EXPOSITION_CHECK_H_
