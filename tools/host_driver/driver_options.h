// The host driver's command line, and the two documents it derives from it:
// the data source's plain settings document and the secure token.
//
//   quarnix-host [options] health
//   quarnix-host [options] query QUERY_TEXT...
//
// Options may stand before or after the command. kDriverUsage lists them.
//
// All functions are pure (the environment and files are read only where a
// function says so) and thread-safe.
#ifndef QUARNIX_TOOLS_HOST_DRIVER_DRIVER_OPTIONS_H_
#define QUARNIX_TOOLS_HOST_DRIVER_DRIVER_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quarnix::driver {

extern const char kDriverUsage[];

struct DriverOptions {
  std::string command;  // "health" or "query"; empty with help
  bool help = false;

  std::string plugin;            // the plugin executable
  std::string address;           // a standalone server's host:port instead of starting the plugin
  std::vector<std::string> env;  // extra NAME=VALUE for the plugin
  bool multiplex = false;        // one connection, each channel a stream of it

  std::string settings_file;
  std::optional<std::string> endpoint;
  std::optional<std::string> pragma;
  std::optional<int64_t> maxConcurrency;
  std::optional<int64_t> timeoutSeconds;

  std::optional<std::string> token;
  std::string token_file;

  std::vector<std::string> query_documents;  // JSON query documents, in order
  std::optional<std::string> format;         // the "format" member of the QUERY_TEXTs' documents
  std::string from = "1h";
  std::string to = "now";
  std::string user_email;

  bool json = false;
  bool logs = false;
  int64_t max_rows = 50;
  int64_t max_width = 48;
  int64_t start_timeout_seconds = 20;
  int64_t call_timeout_seconds = 60;
};

// Parses the arguments after the program name. Errors are usage errors.
Result<DriverOptions> ParseDriverOptions(const std::vector<std::string>& args);

// The plain settings document: the --settings file's text, with the four
// setting flags written over its members when any is given (the file must
// then hold a JSON object); without a file, a document from the flags, with
// maxConcurrency 10 and timeoutSeconds 30 unless given. Reads the file.
Result<std::string> BuildSettingsDocument(const DriverOptions& options);

// The token: --token, else the first line of --token-file, else the value of
// `env_token` (the QUARN_TOKEN variable; null when unset), else empty.
// Reads the token file.
Result<std::string> ResolveToken(const DriverOptions& options, const char* env_token);

}  // namespace quarnix::driver

#endif  // QUARNIX_TOOLS_HOST_DRIVER_DRIVER_OPTIONS_H_
