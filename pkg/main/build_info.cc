/*
 * Turns the build constants into a BuildInfo, failing when the build time is not a number, and
 * renders one as a JSON object without its zero or empty fields.
 */
#include "pkg/main/build_info.h"

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/version.h"

namespace quarnix {

Result<BuildInfo> GetBuildInfo() {
  BuildInfo info;
  long long time = 0;
  if (!ParseInt64(kBuildTimeMs, time)) {
    return Error::New(StrCat("build time ", GoQuote(kBuildTimeMs), " is not a number"));
  }
  info.time = time;
  info.plugin_id = std::string(kPluginId);
  info.version = std::string(kPluginVersion);
  return info;
}

std::string BuildInfoJson(const BuildInfo& info) {
  std::string out = "{";
  // A comma is due only when something already follows the brace: with time 0 and an empty id, the
  // object is {"version":"1"}.
  auto separator = [&out] {
    if (out.size() > 1) out.push_back(',');
  };
  if (info.time != 0) {
    out += "\"time\":";
    AppendJsonInt(out, info.time);
  }
  if (!info.plugin_id.empty()) {
    separator();
    out += "\"pluginID\":";
    AppendJsonString(out, info.plugin_id);
  }
  if (!info.version.empty()) {
    separator();
    out += "\"version\":";
    AppendJsonString(out, info.version);
  }
  out.push_back('}');
  return out;
}

}  // namespace quarnix
