#include "pkg/main/build_info.h"

#include "base/json_writer.h"
#include "base/strings.h"

#ifndef QUARNIX_BUILD_TIME_MS
#error "QUARNIX_BUILD_TIME_MS must be defined by the build"
#endif

namespace quarnix {

Result<BuildInfo> GetBuildInfo() {
  BuildInfo info;
  long long time = 0;
  if (!ParseInt64(QUARNIX_BUILD_TIME_MS, time)) {
    return Error::New(StrCat("build time ", GoQuote(QUARNIX_BUILD_TIME_MS), " is not a number"));
  }
  info.time = time;
  info.pluginID = QUARNIX_PLUGIN_ID;
  info.version = QUARNIX_PLUGIN_VERSION;
  return info;
}

std::string BuildInfoJson(const BuildInfo& info) {
  std::string out = "{";
  auto separator = [&out] {
    if (out.size() > 1) out.push_back(',');
  };
  if (info.time != 0) {
    out += "\"time\":";
    AppendJsonInt(out, info.time);
  }
  if (!info.pluginID.empty()) {
    separator();
    out += "\"pluginID\":";
    AppendJsonString(out, info.pluginID);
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
