// The build-information record fixed when the program is built, and the two
// information outputs of the command line.
#ifndef QUARNIX_PKG_MAIN_BUILD_INFO_H_
#define QUARNIX_PKG_MAIN_BUILD_INFO_H_

#include <cstdint>
#include <string>

#include "base/result.h"

namespace quarnix {

struct BuildInfo {
  int64_t time = 0;  // build time, milliseconds since the Unix epoch
  std::string plugin_id;
  std::string version;
};

// The record compiled into this program; fails when the build did not embed
// a usable one.
Result<BuildInfo> GetBuildInfo();

// One compact JSON object: "time", "pluginID", "version" in this order, a
// member left out when its value is zero or empty.
std::string BuildInfoJson(const BuildInfo& info);

}  // namespace quarnix

#endif  // QUARNIX_PKG_MAIN_BUILD_INFO_H_
