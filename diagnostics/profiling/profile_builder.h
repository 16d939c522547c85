// Builds a profile in the pprof format (proto/profile.proto, gzipped), the
// form every profile of the profiling endpoint takes. Stacks are program
// addresses, innermost first; the builder names their functions through the
// symbolizer, so that a reader needs no binary.
//
// Thread-safety: a ProfileBuilder is used by one thread at a time.
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_PROFILE_BUILDER_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_PROFILE_BUILDER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnix::profiling {

struct ValueKind {
  std::string type;
  std::string unit;
};

struct SampleLabel {
  std::string key;
  std::string text;
};

class ProfileBuilder {
 public:
  // One value per sample of each kind; `period` of `period_kind` between
  // samples (0: none stated).
  ProfileBuilder(std::vector<ValueKind> kinds, ValueKind period_kind = {}, int64_t period = 0);
  ~ProfileBuilder();

  // `stack` innermost first; its first address is the exact program
  // counter when `exact_leaf`, else every address is a return address.
  void AddSample(std::span<const uintptr_t> stack, std::span<const int64_t> values,
                 const std::vector<SampleLabel>& labels = {}, bool exact_leaf = false);
  void SetTime(int64_t time_nanos, int64_t duration_nanos);
  // The value kind a reader shows unless told otherwise (else the last).
  void SetDefaultKind(const std::string& type);

  // The gzipped encoding.
  std::string Build();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Gzip of `data`.
std::string Gzip(std::string_view data);

}  // namespace quarnix::profiling

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_PROFILE_BUILDER_H_
