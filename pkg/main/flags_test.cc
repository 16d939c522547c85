/*
 * Fixes the exact behaviour of the command-line parser: which forms are accepted, where parsing
 * stops, and what text comes with help and errors. The tables pair arguments with expected
 * results, and help and error texts are compared whole against one usage string.
 */
#include "pkg/main/flags.h"

#include <gtest/gtest.h>

namespace quarnix {
namespace {

using Outcome = CommandLineParse::Outcome;

// Each description line starts with four spaces and a tab, and a change to the flag table must be
// matched here.
constexpr char kUsage[] =
    "Usage of ./plugin:\n"
    "  -buildinfo\n"
    "    \tprint build info and exit\n"
    "  -standalone\n"
    "    \tshould this run standalone\n"
    "  -version\n"
    "    \tprint version and exit\n";

TEST(CommandLine, UsageListsFlagsAlphabetically) { EXPECT_EQ(UsageText("./plugin"), kUsage); }

TEST(CommandLine, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool buildinfo, version, standalone;
  };
  // "-standalone=1" followed by "-standalone=F" ends false because the last value wins. In
  // "-standalone false -version" the word "false" is not a value but the first non-flag, so
  // standalone stays true and version is never read.
  const Case cases[] = {
      {{}, false, false, false},
      {{"-version"}, false, true, false},
      {{"--version"}, false, true, false},
      {{"-buildinfo", "-version"}, true, true, false},
      {{"-standalone=true"}, false, false, true},
      {{"-standalone=1", "-standalone=F"}, false, false, false},
      {{"--standalone=True", "-version=t"}, false, true, true},
      // Parsing stops at the first non-flag, at a lone "-" and after "--".
      {{"serve", "-version"}, false, false, false},
      {{"-standalone", "false", "-version"}, false, false, true},
      {{"-", "-version"}, false, false, false},
      {{"--", "-version"}, false, false, false},
      {{"-standalone", "--", "-bogus"}, false, false, true},
  };
  for (const Case& c : cases) {
    const CommandLineParse p = ParseCommandLine("./plugin", c.args);
    // Names the failing arguments, since the checks below are shared by all rows.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(p.outcome, Outcome::kRun);
    EXPECT_EQ(p.flags.buildinfo, c.buildinfo);
    EXPECT_EQ(p.flags.version, c.version);
    EXPECT_EQ(p.flags.standalone, c.standalone);
    EXPECT_EQ(p.text, "");
  }
}

TEST(CommandLine, HelpWritesUsage) {
  // The last form shows that a value after "=" is cut off and ignored for help.
  for (const char* flag : {"-h", "-help", "--h", "--help", "-help=x"}) {
    // The valid flag in front shows that help decides the outcome even after a flag was accepted.
    const CommandLineParse p = ParseCommandLine("./plugin", {"-version", flag});
    EXPECT_EQ(p.outcome, Outcome::kHelp) << flag;
    EXPECT_EQ(p.text, kUsage) << flag;
  }
}

TEST(CommandLine, MalformedArgumentsExplainThemselves) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown flags are reported with one dash and without their value, so "--nope=1" gives "-nope",
  // whereas syntax errors quote the argument as typed.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-version=yes"}, "invalid boolean value \"yes\" for -version: parse error"},
      {{"-standalone="}, "invalid boolean value \"\" for -standalone: parse error"},
      {{"-buildinfo=\x01"}, "invalid boolean value \"\\x01\" for -buildinfo: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=true"}, "bad flag syntax: -=true"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    const CommandLineParse p = ParseCommandLine("./plugin", c.args);
    EXPECT_EQ(p.outcome, Outcome::kError) << c.message;
    EXPECT_EQ(p.text, c.message + "\n" + kUsage);
  }
}

}  // namespace
}  // namespace quarnix
