/*
 * Checks the record embedded in the program, the exact JSON text made from hand-written records,
 * and the layout of plain log lines for one fixed time.
 */
#include "pkg/main/build_info.h"

#include <gtest/gtest.h>

#include "pkg/main/plain_log.h"

namespace quarnix {
namespace {

TEST(BuildInfo, ShippedRecord) {
  Result<BuildInfo> info = GetBuildInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->plugin_id, "quarnix-datasource");
  EXPECT_EQ(info->version, "1.0.0-beta.4");
  EXPECT_GT(info->time, 0);
}

TEST(BuildInfo, JsonOrderAndOmittedMembers) {
  EXPECT_EQ(BuildInfoJson({1737644478657, "quarnix-datasource", "1.0.0-beta.4"}),
            R"({"time":1737644478657,"pluginID":"quarnix-datasource","version":"1.0.0-beta.4"})");
  EXPECT_EQ(BuildInfoJson({0, "p", ""}), R"({"pluginID":"p"})");
  EXPECT_EQ(BuildInfoJson({0, "", "v<1>"}), R"({"version":"v\u003c1\u003e"})");
  EXPECT_EQ(BuildInfoJson({}), "{}");
}

TEST(PlainLog, LineFormat) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset makes the change take effect before
  // formatting.
  tzset();
  EXPECT_EQ(PlainLogLine("Error: address is empty", 1737644478), "2025/01/23 15:01:18 Error: address is empty\n");
  EXPECT_EQ(LocalDateTime(1737644478), "2025-01-23 15:01:18");
}

}  // namespace
}  // namespace quarnix
