/*
 * Writes the profile to a new scratch folder, runs Go's pprof on it with the given options and
 * returns what it prints. The folder also serves as the tool's home and cache, and is removed once
 * the run is over, whether or not it succeeded.
 */
#include "diagnostics/profiling/testing/pprof_reader.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "base/subprocess.h"

namespace quarnix::profiling::testing {

Result<std::string> ReadWithPprof(const std::vector<std::string>& options, std::string_view profile) {
  Result<std::string> go = LookPath("go");
  if (!go.ok()) return go.error();
  // mkdtemp replaces the XXXXXX in place, so dir holds the real path afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "pprof-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return Error::FromErrno(errno, "mkdtemp");
  const std::string file = dir + "/profile.pb.gz";
  {
    // The inner scope closes the stream, flushing the file before pprof opens it.
    std::ofstream out(file, std::ios::binary);
    out.write(profile.data(), static_cast<std::streamsize>(profile.size()));
  }
  Subprocess::Options run;
  run.argv = {*go, "tool", "pprof"};
  run.argv.insert(run.argv.end(), options.begin(), options.end());
  run.argv.push_back(file);
  const char* path = std::getenv("PATH");
  // pprof keeps nothing: its home and caches are the scratch folder.
  run.env = std::vector<std::string>{StrCat("PATH=", path != nullptr ? path : "/usr/bin:/bin"), "HOME=" + dir,
                                     "GOCACHE=" + dir + "/cache", "PPROF_TMPDIR=" + dir, "PPROF_BINARY_PATH=" + dir};
  run.stderr_to = Subprocess::Output::kPipe;
  Result<ProcessOutput> output = RunProcess(run, std::chrono::seconds(120));
  std::filesystem::remove_all(dir);
  if (!output.ok()) return output.error();
  // A process killed by a signal has no exit code, so WIFEXITED is checked before WEXITSTATUS.
  if (!output->status || !WIFEXITED(*output->status) || WEXITSTATUS(*output->status) != 0) {
    return Error::New(StrCat("go tool pprof failed: ", output->err));
  }
  return std::move(output->out);
}

}  // namespace quarnix::profiling::testing
