// The plugin's command line: three truth-valued flags, parsed by the common
// flag conventions (one or two dashes, "-name=value" truth values, parsing
// stops at the first argument that is not a flag, at a lone "-" and after
// "--").
//
// Parsing is a pure function; the caller writes the returned text and ends
// the process with the returned status. Thread-safe.
#ifndef QUARNIX_PKG_MAIN_FLAGS_H_
#define QUARNIX_PKG_MAIN_FLAGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace quarnix {

struct CommandLine {
  bool buildinfo = false;   // -buildinfo: print build info and exit
  bool version = false;     // -version: print version and exit
  bool standalone = false;  // -standalone: should this run standalone
};

struct CommandLineParse {
  enum class Outcome {
    kRun,    // go on with `flags`
    kHelp,   // -h or -help: write `text` to standard error, exit status 0
    kError,  // malformed: write `text` to standard error, exit status 2
  };
  Outcome outcome = Outcome::kRun;
  CommandLine flags;
  std::string text;
};

// Parses `args` (without the program path); `program` names the program in
// the usage text.
CommandLineParse ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per flag in alphabetical order.
std::string UsageText(std::string_view program);

}  // namespace quarnix

#endif  // QUARNIX_PKG_MAIN_FLAGS_H_
