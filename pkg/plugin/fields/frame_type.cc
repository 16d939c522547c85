/*
 * Builds a frame's metadata as JSON text in one pass, its members in a fixed order.
 */
#include "pkg/plugin/fields/frame_type.h"

#include "base/json_writer.h"

namespace quarnix {

std::string FrameTypeMeta(const FrameType& type, std::string_view executed_query) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("type").String(type.type);
  // Written even when both numbers are 0, so version 0.0 gives [0,0].
  w.Key("typeVersion").BeginArray().Int(type.major).Int(type.minor).EndArray();
  if (!type.preferred_visualisation.empty()) w.Key("preferredVisualisationType").String(type.preferred_visualisation);
  w.Key("executedQueryString").String(executed_query).EndObject();
  return out;
}

}  // namespace quarnix
