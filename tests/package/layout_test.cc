// The folder and zip that tools/package.sh makes: what the host looks for,
// and for each platform a static launcher with the plugin and every library
// it needs beside it.
#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "tests/package/package_support.h"

namespace quarnix::e2e {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PackageLayout, PluginJsonNamesTheExecutableOfEachPlatform) {
  // plugin.json as the zip holds it.
  const char* read_entry =
      "import sys, zipfile\n"
      "sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())";
  const Ran unzipped = RunToEnd({"/usr/bin/python3", "-c", read_entry, PackageZip(), "quarnix-datasource/plugin.json"});
  ASSERT_EQ(unzipped.exit_code, 0) << unzipped.err;
  Result<JsonValue> doc = ParseJson(unzipped.out);
  ASSERT_TRUE(doc.ok()) << unzipped.out;
  const JsonObject& plugin = *doc->AsObject();
  EXPECT_EQ(*plugin.at("type").AsString(), "datasource");
  EXPECT_EQ(*plugin.at("id").AsString(), "quarnix-datasource");
  EXPECT_EQ(*plugin.at("backend").AsBool(), true);
  EXPECT_EQ(*plugin.at("alerting").AsBool(), true);
  EXPECT_EQ(*plugin.at("annotations").AsBool(), true);
  EXPECT_EQ(*plugin.at("info").AsObject()->at("version").AsString(), kVersion);
  // The release line of the host packages module.js is written against (package.json) and newer.
  EXPECT_EQ(*plugin.at("dependencies").AsObject()->at("grafanaDependency").AsString(), ">=11.6.0");
  // The host appends "_<os>_<architecture>" to this name.
  const std::string executable = *plugin.at("executable").AsString();
  EXPECT_EQ(executable, "gpx_quarnix-datasource");

  const std::vector<std::string> platforms = PackagedPlatforms();
  EXPECT_NE(std::find(platforms.begin(), platforms.end(), HostPlatform()), platforms.end());
  for (const std::string& platform : platforms) {
    EXPECT_EQ(executable + "_" + platform, ExecutableName(platform));
  }

  const std::string folder = PackageFolder();
  for (const char* file : {"README.md", "CHANGELOG.md", "img/logo.svg", "module.js", "module.js.map"}) {
    EXPECT_TRUE(fs::exists(folder + "/" + file)) << file;
  }
  // The host loads module.js, next to plugin.json, as an AMD module.
  Result<std::string> module = ReadFile(folder + "/module.js");
  ASSERT_TRUE(module.ok()) << module.error().message();
  EXPECT_EQ(module->substr(0, 7), "define(");
  // The operator README names this version, filled in when packaging.
  Result<std::string> readme = ReadFile(folder + "/README.md");
  ASSERT_TRUE(readme.ok()) << readme.error().message();
  EXPECT_NE(readme->find(std::string("# Quarnix data source (quarnix-datasource) ") + kVersion + "\n"),
            std::string::npos);
  EXPECT_NE(readme->find(std::string("unzip quarnix-datasource-") + kVersion + ".zip"), std::string::npos);
  EXPECT_EQ(readme->find("@VERSION@"), std::string::npos);
}

// Each platform's executable is a static launcher; the plugin, its loader
// and its libraries down to the C library are under lib/<platform>/, none
// of them looking for libraries anywhere else first.
TEST(PackageLayout, EachPlatformCarriesItsLauncherPluginAndLibraries) {
  const std::string folder = PackageFolder();
  for (const std::string& platform : PackagedPlatforms()) {
    SCOPED_TRACE(platform);
    const std::string launcher = folder + "/" + ExecutableName(platform);
    EXPECT_EQ(ModeOf(launcher), 0755u);
    const Ran headers = RunToEnd({"/usr/bin/readelf", "--program-headers", "--wide", launcher});
    ASSERT_EQ(headers.exit_code, 0) << headers.err;
    EXPECT_EQ(headers.out.find("INTERP"), std::string::npos) << "the launcher needs a loader:\n" << headers.out;
    EXPECT_EQ(headers.out.find("DYNAMIC"), std::string::npos) << "the launcher is not static:\n" << headers.out;

    const std::string libs = folder + "/lib/" + platform;
    const std::string loader = LoaderName(platform);
    EXPECT_EQ(ModeOf(libs + "/gpx_quarnix-datasource"), 0755u);
    EXPECT_EQ(ModeOf(libs + "/" + loader), 0755u);
    for (const char* library : {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libgrpc++.so.1.51",
                                "libprotobuf.so.32", "libcurl.so.4", "libssl.so.3", "libcrypto.so.3"}) {
      EXPECT_EQ(ModeOf(libs + "/" + library), 0644u) << library;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(libs)) {
      const Ran dynamic = RunToEnd({"/usr/bin/readelf", "--dynamic", "--wide", entry.path().string()});
      EXPECT_EQ(dynamic.exit_code, 0) << entry.path() << dynamic.err;
      EXPECT_EQ(dynamic.out.find("(RPATH)"), std::string::npos) << entry.path();
      EXPECT_EQ(dynamic.out.find("(RUNPATH)"), std::string::npos) << entry.path();
    }
  }
}

// The build ID of an ELF file (strip keeps it), as readelf shows it; empty
// when it has none.
std::string BuildIdOf(const std::string& path) {
  const Ran notes = RunToEnd({"/usr/bin/readelf", "--notes", "--wide", path});
  constexpr std::string_view kLabel = "Build ID: ";
  const size_t at = notes.out.find(kLabel);
  if (notes.exit_code != 0 || at == std::string::npos) return "";
  const size_t from = at + kLabel.size();
  return notes.out.substr(from, notes.out.find('\n', from) - from);
}

// The package is made from the plugin this build made, not from a packaged
// copy that an earlier package (of the tests, of both platforms) left in the
// build tree under the same name.
TEST(PackageLayout, ThePluginIsTheOneThisBuildMade) {
  const std::string built = BuildIdOf(PluginBinary());
  ASSERT_NE(built, "") << PluginBinary();
  EXPECT_EQ(BuildIdOf(PackageFolder() + "/lib/" + HostPlatform() + "/gpx_quarnix-datasource"), built);
}

TEST(PackageLayout, TheZipHoldsTheFolderAndStaysSmall) {
  const Ran listing = RunToEnd({"/usr/bin/unzip", "-Z1", PackageZip()});
  EXPECT_EQ(listing.exit_code, 0) << listing.err;
  std::vector<std::string> files = {"plugin.json", "module.js", "module.js.map", "img/logo.svg", "README.md"};
  for (const std::string& platform : PackagedPlatforms()) {
    files.push_back(ExecutableName(platform));
    files.push_back("lib/" + platform + "/gpx_quarnix-datasource");
  }
  for (const std::string& file : files) {
    EXPECT_NE(listing.out.find(std::string(kPluginId) + "/" + file + "\n"), std::string::npos) << file << " in\n"
                                                                                               << listing.out;
  }
  // About 15 MiB a platform; a tripwire for libraries that should not be there.
  EXPECT_LT(fs::file_size(PackageZip()), PackagedPlatforms().size() * (24u << 20));
}

// Unpacked from the zip, this machine's executable runs as it is; without
// its loader it says why it cannot start.
TEST(PackageLayout, TheExecutableOfThisMachineRunsFromTheZip) {
  TempDir dir;
  ASSERT_EQ(Unpack(dir.path()), "");
  const std::string folder = dir / kPluginId;
  const std::string executable = folder + "/" + ExecutableName(HostPlatform());
  const Ran version = RunToEnd({executable, "-version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, std::string(kVersion) + "\n");
  EXPECT_EQ(version.err, "");

  const std::string loader = folder + "/lib/" + HostPlatform() + "/" + LoaderName(HostPlatform());
  fs::remove(loader);
  const Ran broken = RunToEnd({executable, "-version"});
  EXPECT_EQ(broken.exit_code, 127);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, executable + ": cannot start " + loader + ": No such file or directory\n");
}

}  // namespace
}  // namespace quarnix::e2e
