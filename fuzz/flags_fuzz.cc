// Fuzz target: the command line and the files of the standalone modes. An
// even first input byte makes the rest a command line, its arguments cut at
// NUL bytes. An odd one makes it the files of a plugin directory, cut at
// NUL bytes: "standalone.txt", "pid.txt", "plugin.json" and
// "datasource/plugin.json" (a missing part leaves its file out); they are
// written to a temporary directory and read as the standalone client and
// the process cleanup read them.
//
// Every run checks that help and errors come with the usage text, that the
// address read is trimmed and not empty, that a process ID is not negative
// and that an executable named is not empty.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "fuzz/fuzz_support.h"
#include "pkg/main/flags.h"
#include "pkg/main/standalone_files.h"

namespace quarnix {
namespace {

constexpr char kTarget[] = "flags_fuzz";

void CommandLine(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzz::SplitAtNul(data, size);
  const CommandLineParse parsed = ParseCommandLine("gpx_quarnix-datasource", args);
  const std::string usage = UsageText("gpx_quarnix-datasource");
  switch (parsed.outcome) {
    case CommandLineParse::Outcome::kRun:
      if (!parsed.text.empty()) fuzz::Fail(kTarget, "text for a run: " + parsed.text);
      break;
    case CommandLineParse::Outcome::kHelp:
      if (parsed.text != usage) fuzz::Fail(kTarget, "help without the usage text");
      break;
    case CommandLineParse::Outcome::kError:
      if (!parsed.text.ends_with(usage)) fuzz::Fail(kTarget, "an error without the usage text");
      break;
  }
}

const char* const kFiles[] = {kStandaloneAddressFile, kStandalonePidFile, "plugin.json", "datasource/plugin.json"};

// A directory of its own for the process, removed at exit (the text is
// never destroyed, so that the exit handler can still read it).
const std::string& PluginDirectory() {
  static const std::string& dir = *[] {
    const char* tmp = std::getenv("TMPDIR");
    auto* path = new std::string(StrCat(tmp != nullptr ? tmp : "/tmp", "/flags_fuzz.XXXXXX"));
    if (::mkdtemp(path->data()) == nullptr) fuzz::Fail(kTarget, "no temporary directory");
    if (::mkdir(StrCat(*path, "/datasource").c_str(), 0700) != 0) fuzz::Fail(kTarget, "no datasource directory");
    return path;
  }();
  static const bool removed_at_exit = std::atexit([] {
                                        for (const char* file : kFiles) ::unlink(StrCat(dir, "/", file).c_str());
                                        ::rmdir(StrCat(dir, "/datasource").c_str());
                                        ::rmdir(dir.c_str());
                                      }) == 0;
  (void)removed_at_exit;
  return dir;
}

void StandaloneFiles(const uint8_t* data, size_t size) {
  const std::string& dir = PluginDirectory();
  const std::vector<std::string> parts = fuzz::SplitAtNul(data, size);
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const std::string path = StrCat(dir, "/", kFiles[i]);
    ::unlink(path.c_str());
    if (i < parts.size() && !WriteFile(path, parts[i]).ok()) fuzz::Fail(kTarget, "cannot write " + path);
  }

  Result<StandaloneClientSettings> client = ReadStandaloneClientSettings(dir, std::nullopt);
  if (client.ok()) {
    if (client->address.empty() || client->address != TrimSpace(client->address)) {
      fuzz::Fail(kTarget, "address " + GoQuote(client->address));
    }
    if (client->pid < 0) fuzz::Fail(kTarget, "a negative process ID");
  }
  Result<std::string> exe = ReadPluginExecutable(dir);
  if (exe.ok() && exe->empty()) fuzz::Fail(kTarget, "an empty executable");
}

void Run(const uint8_t* data, size_t size) {
  if (size == 0) return;
  if (data[0] % 2 == 0) return CommandLine(data + 1, size - 1);
  StandaloneFiles(data + 1, size - 1);
}

}  // namespace
}  // namespace quarnix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnix::Run(data, size);
  return 0;
}
