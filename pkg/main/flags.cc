/*
 * Turns command-line arguments into flag values, or into a text to print together with an outcome
 * that tells the caller how to end. One table drives both the usage text and the parser, so a new
 * flag needs a CommandLine field and a table row. Arguments are read left to right, and the first
 * malformed one or help request ends the parse.
 */
#include "pkg/main/flags.h"

#include "base/strings.h"

namespace quarnix {
namespace {

struct FlagSpec {
  std::string_view name;
  std::string_view usage;
  // A pointer to member, so that the parser can set the right field without a branch for each
  // flag.
  bool CommandLine::*field;
};

// In alphabetical order, as the usage text lists them.
constexpr FlagSpec kFlags[] = {
    {"buildinfo", "print build info and exit", &CommandLine::buildinfo},
    {"standalone", "should this run standalone", &CommandLine::standalone},
    {"version", "print version and exit", &CommandLine::version},
};

}  // namespace

std::string UsageText(std::string_view program) {
  std::string out = StrCat("Usage of ", program, ":\n");
  for (const FlagSpec& f : kFlags) StrAppend(out, "  -", f.name, "\n    \t", f.usage, "\n");
  return out;
}

CommandLineParse ParseCommandLine(std::string_view program, const std::vector<std::string>& args) {
  CommandLineParse result;
  auto fail = [&](std::string message) {
    result.outcome = CommandLineParse::Outcome::kError;
    result.text = StrCat(message, "\n", UsageText(program));
    return result;
  };

  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-flag or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    // For "--standalone=True" this leaves "standalone=True", which the split below cuts at index
    // 10 into "standalone" and "True".
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(StrCat("bad flag syntax: ", arg));

    bool has_value = false;
    std::string_view value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const FlagSpec* spec = nullptr;
    for (const FlagSpec& f : kFlags) {
      if (f.name == name) spec = &f;
    }
    // Help is tried only after the table, so a flag named "h" or "help" in the table would take
    // precedence.
    if (spec == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = CommandLineParse::Outcome::kHelp;
        result.text = UsageText(program);
        return result;
      }
      return fail(StrCat("flag provided but not defined: -", name));
    }
    bool on = true;
    // A bare "-version" skips ParseBool and stays true, while "-version=" is parsed as an empty
    // value and fails.
    if (has_value && !ParseBool(value, on)) {
      return fail(StrCat("invalid boolean value ", GoQuote(value), " for -", name, ": parse error"));
    }
    // A repeated flag overwrites the earlier value, so the last one wins.
    result.flags.*(spec->field) = on;
  }
  return result;
}

}  // namespace quarnix
