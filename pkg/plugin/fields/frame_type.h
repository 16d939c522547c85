// The frame metadata by which the host tells what a frame holds (its
// data-plane type: log lines, a set of time series) and shows the query
// that made it in its query inspector.
//
// Thread-safety: thread-safe; shares no state.
#ifndef QUARNIX_PKG_PLUGIN_FIELDS_FRAME_TYPE_H_
#define QUARNIX_PKG_PLUGIN_FIELDS_FRAME_TYPE_H_

#include <string>
#include <string_view>

namespace quarnix {

struct FrameType {
  std::string_view type;  // "log-lines", "timeseries-multi"
  int major = 0;          // typeVersion
  int minor = 0;
  std::string_view preferred_visualisation;  // empty: not written
};

// {"type":..,"typeVersion":[major,minor],"preferredVisualisationType":..,
// "executedQueryString":..}, compact, the preferred visualisation only when
// given.
std::string FrameTypeMeta(const FrameType& type, std::string_view executed_query);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_FIELDS_FRAME_TYPE_H_
