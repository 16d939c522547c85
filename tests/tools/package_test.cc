// tools/package.sh: the folder it builds installs into a host's plugin folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "tests/tools/e2e_support.h"

namespace quarnix::e2e {
namespace {

TEST(PackageTest, PluginJsonNamesAnExecutableThatExistsWithThePlatformSuffix) {
  const std::string out = MakeTempDir("dist");
  Finished run = RunToEnd({"/bin/bash", SourceDir() + "/tools/package.sh", BinaryDir(), out}, TestEnvironment(),
                          std::chrono::seconds(120));
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;

  const std::string folder = out + "/quarnix-datasource";
  std::ifstream in(folder + "/plugin.json");
  std::stringstream text;
  text << in.rdbuf();
  Result<JsonValue> doc = ParseJson(text.str());
  ASSERT_TRUE(doc.ok()) << text.str();
  const JsonObject& plugin = *doc->AsObject();
  EXPECT_EQ(*plugin.at("type").AsString(), "datasource");
  EXPECT_EQ(*plugin.at("id").AsString(), "quarnix-datasource");
  EXPECT_EQ(*plugin.at("backend").AsBool(), true);
  EXPECT_EQ(*plugin.at("alerting").AsBool(), true);
  EXPECT_EQ(*plugin.at("info").AsObject()->at("version").AsString(), "1.0.0-beta.4");
  EXPECT_FALSE(plugin.at("dependencies").AsObject()->at("grafanaDependency").AsString()->empty());
  const std::string executable = *plugin.at("executable").AsString();
  EXPECT_EQ(executable, "gpx_quarnix-datasource");

  struct stat st {};
  ASSERT_EQ(stat((folder + "/" + executable + "_linux_amd64").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const char* file : {"README.md", "CHANGELOG.md", "img/logo.svg"}) {
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + file)) << file;
  }
  // The operator README names this version, filled in when packaging.
  std::ifstream readme_in(folder + "/README.md");
  std::stringstream readme;
  readme << readme_in.rdbuf();
  EXPECT_NE(readme.str().find("# Quarnix data source (quarnix-datasource) 1.0.0-beta.4\n"), std::string::npos);
  EXPECT_NE(readme.str().find("unzip quarnix-datasource-1.0.0-beta.4.zip"), std::string::npos);
  EXPECT_EQ(readme.str().find("@VERSION@"), std::string::npos);
  // Its libraries beyond the C library come from the package's lib/ folder.
  Finished libraries = RunToEnd({"/usr/bin/ldd", folder + "/" + executable + "_linux_amd64"}, TestEnvironment(),
                                std::chrono::seconds(60));
  EXPECT_EQ(libraries.exitStatus, 0) << libraries.err;
  for (const char* name : {"libgrpc++.so", "libprotobuf.so", "libcurl.so", "libstdc++.so"}) {
    size_t at = libraries.out.find(name);
    ASSERT_NE(at, std::string::npos) << name << " in\n" << libraries.out;
    std::string line = libraries.out.substr(at, libraries.out.find('\n', at) - at);
    EXPECT_NE(line.find("=> " + folder + "/lib/"), std::string::npos) << line;
  }
  // The packaged executable is the plugin: it answers its version.
  Finished version = RunToEnd({folder + "/" + executable + "_linux_amd64", "-version"}, TestEnvironment(),
                              std::chrono::seconds(30));
  EXPECT_EQ(version.out, "1.0.0-beta.4\n");

  const std::string zip = out + "/quarnix-datasource-1.0.0-beta.4.zip";
  Finished listing = RunToEnd({"/usr/bin/python3", "-m", "zipfile", "-l", zip}, TestEnvironment(),
                              std::chrono::seconds(60));
  EXPECT_EQ(listing.exitStatus, 0) << listing.err;
  EXPECT_NE(listing.out.find("quarnix-datasource/gpx_quarnix-datasource_linux_amd64"), std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find("quarnix-datasource/plugin.json"), std::string::npos) << listing.out;
}

}  // namespace
}  // namespace quarnix::e2e
