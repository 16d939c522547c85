// tools/package.sh: the folder it builds installs into a host's plugin folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "tests/tools/e2e_support.h"

namespace quarnix::e2e {
namespace {

TEST(PackageTest, PluginJsonNamesAnExecutableThatExistsWithThePlatformSuffix) {
  const std::string out = MakeTempDir("dist");
  Finished run = RunToEnd({"/bin/bash", SourceDir() + "/tools/package.sh", BinaryDir(), out}, TestEnvironment(),
                          std::chrono::seconds(120));
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  const std::string folder = out + "/quarnix-datasource";
  const std::string zip = out + "/quarnix-datasource-1.0.0-beta.4.zip";
  // plugin.json as the zip holds it.
  const char* read_entry =
      "import sys, zipfile\n"
      "sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())";
  Finished unzipped = RunToEnd({"/usr/bin/python3", "-c", read_entry, zip, "quarnix-datasource/plugin.json"},
                               TestEnvironment(), std::chrono::seconds(60));
  ASSERT_EQ(unzipped.exit_status, 0) << unzipped.err;
  Result<JsonValue> doc = ParseJson(unzipped.out);
  ASSERT_TRUE(doc.ok()) << unzipped.out;
  const JsonObject& plugin = *doc->AsObject();
  EXPECT_EQ(*plugin.at("type").AsString(), "datasource");
  EXPECT_EQ(*plugin.at("id").AsString(), "quarnix-datasource");
  EXPECT_EQ(*plugin.at("backend").AsBool(), true);
  EXPECT_EQ(*plugin.at("alerting").AsBool(), true);
  EXPECT_EQ(*plugin.at("annotations").AsBool(), true);
  EXPECT_EQ(*plugin.at("info").AsObject()->at("version").AsString(), "1.0.0-beta.4");
  // The release line of the host packages module.js is written against (package.json) and newer.
  EXPECT_EQ(*plugin.at("dependencies").AsObject()->at("grafanaDependency").AsString(), ">=11.6.0");
  const std::string executable = *plugin.at("executable").AsString();
  EXPECT_EQ(executable, "gpx_quarnix-datasource");

  struct stat st {};
  ASSERT_EQ(stat((folder + "/" + executable + "_linux_amd64").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const char* file : {"README.md", "CHANGELOG.md", "img/logo.svg", "module.js", "module.js.map"}) {
    EXPECT_TRUE(std::filesystem::exists(folder + "/" + file)) << file;
  }
  // The host loads module.js, next to plugin.json, as an AMD module.
  Result<std::string> module = ReadFile(folder + "/module.js");
  ASSERT_TRUE(module.ok()) << module.error().message();
  EXPECT_EQ(module->substr(0, 7), "define(");
  // The operator README names this version, filled in when packaging.
  Result<std::string> readme = ReadFile(folder + "/README.md");
  ASSERT_TRUE(readme.ok()) << readme.error().message();
  EXPECT_NE(readme->find("# Quarnix data source (quarnix-datasource) 1.0.0-beta.4\n"), std::string::npos);
  EXPECT_NE(readme->find("unzip quarnix-datasource-1.0.0-beta.4.zip"), std::string::npos);
  EXPECT_EQ(readme->find("@VERSION@"), std::string::npos);
  // Its libraries beyond the C library come from the package's lib/ folder.
  Finished libraries = RunToEnd({"/usr/bin/ldd", folder + "/" + executable + "_linux_amd64"}, TestEnvironment(),
                                std::chrono::seconds(60));
  EXPECT_EQ(libraries.exit_status, 0) << libraries.err;
  for (const char* name : {"libgrpc++.so", "libprotobuf.so", "libcurl.so", "libstdc++.so"}) {
    size_t at = libraries.out.find(name);
    ASSERT_NE(at, std::string::npos) << name << " in\n" << libraries.out;
    std::string line = libraries.out.substr(at, libraries.out.find('\n', at) - at);
    EXPECT_NE(line.find("=> " + folder + "/lib/"), std::string::npos) << line;
  }
  // The packaged executable is the plugin: it answers its version.
  Finished version =
      RunToEnd({folder + "/" + executable + "_linux_amd64", "-version"}, TestEnvironment(), std::chrono::seconds(30));
  EXPECT_EQ(version.out, "1.0.0-beta.4\n");

  Finished listing =
      RunToEnd({"/usr/bin/python3", "-m", "zipfile", "-l", zip}, TestEnvironment(), std::chrono::seconds(60));
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  // Each name is followed by the padding of its column.
  for (const char* file :
       {"gpx_quarnix-datasource_linux_amd64", "plugin.json", "module.js", "module.js.map", "img/logo.svg"}) {
    EXPECT_NE(listing.out.find(std::string("quarnix-datasource/") + file + " "), std::string::npos) << file << " in\n"
                                                                                                    << listing.out;
  }
}

}  // namespace
}  // namespace quarnix::e2e
