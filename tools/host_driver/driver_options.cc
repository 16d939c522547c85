/*
 * Turns the command line into a DriverOptions value and derives from it what the plugin is to be
 * sent. ParseDriverOptions walks the arguments once, checks how the options fit together and then
 * builds one JSON document per query. BuildSettingsDocument and ResolveToken take the finished
 * options later and do the file reading, so parsing itself touches no files. Errors are returned
 * and never printed here; they quote the offending argument, except for the token file, whose
 * content stays out of them.
 */
#include "tools/host_driver/driver_options.h"

#include "base/file.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "base/strings.h"

namespace quarnix::driver {

// The defaults named in this text are set elsewhere: 10 and 30, for example, come from
// BuildSettingsDocument. A change to an option or a default has to be made in both places.
const char kDriverUsage[] =
    "Usage: quarnix-host [options] health\n"
    "       quarnix-host [options] query QUERY_TEXT...\n"
    "\n"
    "Plays the host for the quarnix-datasource plugin: starts the plugin executable\n"
    "with the host's handshake, sends CheckHealth or QueryData for one data source,\n"
    "prints the answer and shuts the plugin down. Several query texts make several\n"
    "queries of one call, with reference IDs A, B, C...\n"
    "\n"
    "Plugin:\n"
    "  --plugin PATH            the plugin executable (default: the one in this build)\n"
    "  --address HOST:PORT      talk to a standalone plugin server instead of starting one\n"
    "  --env NAME=VALUE         an extra environment variable for the plugin (repeatable)\n"
    "  --logs                   relay the plugin's log lines (standard error) to ours\n"
    "  --otlp HOST:PORT         trace the plugin to this OTLP/gRPC collector\n"
    "                           (GF_INSTANCE_OTLP_ADDRESS; the sampler and propagation\n"
    "                           variables can be given with --env)\n"
    "  --multiplex              use the multiplexed connection mode: one connection to\n"
    "                           the plugin, each call's channel a stream inside it\n"
    "  --start-timeout SECONDS  wait this long for the handshake (default 20)\n"
    "  --call-timeout SECONDS   deadline of each call (default 60)\n"
    "\n"
    "Data source settings:\n"
    "  --settings FILE          the plain settings document (JSON); the flags below\n"
    "                           override its members\n"
    "  --endpoint URL           base URL of the search service (\"endpoint\")\n"
    "  --pragma TEXT            default component pragma (\"pragma\")\n"
    "  --max-concurrency N      \"maxConcurrency\" (default 10 without --settings)\n"
    "  --timeout-seconds N      \"timeoutSeconds\" (default 30 without --settings)\n"
    "  --token TOKEN            the secure token; prefer --token-file or QUARN_TOKEN,\n"
    "                           since arguments are visible to other local users\n"
    "  --token-file FILE        read the token from the file's first line\n"
    "                           (default: the QUARN_TOKEN environment variable)\n"
    "\n"
    "Queries:\n"
    "  --from TIME              start of the time window (default 1h)\n"
    "  --to TIME                end of the time window (default now)\n"
    "                           TIME: now, a duration before now (15m, 1h30m, 2d, now-1h),\n"
    "                           an RFC 3339 time (2024-01-23T10:00:00Z) or epoch ms\n"
    "  --query-pragma TEXT      the \"pragma\" member of every query document\n"
    "  --format FORMAT          the \"format\" member of every query document: table,\n"
    "                           logs (printed as log lines: time, level, text) or\n"
    "                           time_series (one table per series, with its labels)\n"
    "  --raw-query JSON         a query document sent exactly as given (repeatable;\n"
    "                           mixed with QUERY_TEXTs in command-line order)\n"
    "  --user-email EMAIL       name a host user with this e-mail address in the calls\n"
    "\n"
    "Output:\n"
    "  --json                   print the answer as JSON instead of tables\n"
    "  --max-rows N             rows per table (default 50; 0 = all)\n"
    "  --max-width N            widest table column in characters (default 48; 0 = no limit)\n"
    "  --help                   this text\n"
    "\n"
    "Exit status: 0 when every call and query succeeded, 1 when one failed,\n"
    "2 for a bad command line.\n";

namespace {

Error Usage(std::string message) { return Error::New(std::move(message)); }

// Members that were not given are left out, not written as null. Text "from x" with only a format
// of "logs" gives {"queryText":"from x","format":"logs"}. An option given with an empty value is
// present and is written as "".
std::string QueryDocument(const std::string& text, const std::optional<std::string>& pragma,
                          const std::optional<std::string>& format) {
  std::string doc;
  JsonWriter out(doc);
  out.BeginObject().Key("queryText").String(text);
  if (pragma) out.Key("pragma").String(*pragma);
  if (format) out.Key("format").String(*format);
  out.EndObject();
  return doc;
}

}  // namespace

// Stops at the first argument it cannot accept. Checks that involve several options wait until the
// loop is over, so options may come before or after the command and the query texts.
Result<DriverOptions> ParseDriverOptions(const std::vector<std::string>& args) {
  DriverOptions options;
  std::optional<std::string> query_pragma;
  // Query texts and raw documents in command-line order; texts get the
  // pragma once all options are known.
  std::vector<std::pair<bool, std::string>> queries;  // (raw, text)
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Anything that does not look like an option is a word, including an empty argument and a lone
    // "-". The first word is the command and later ones are query texts, so in `query -- -x` the
    // text is "-x".
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      if (options.command.empty()) {
        if (arg != "health" && arg != "query") {
          return Usage(StrCat("unknown command ", GoQuote(arg), "; want health or query"));
        }
        options.command = arg;
      } else if (options.command == "query") {
        queries.emplace_back(false, arg);
      } else {
        return Usage(StrCat("health takes no arguments, found ", GoQuote(arg)));
      }
      continue;
    }
    // Only the first "--" is a separator; a second one reaches the branch above and counts as a
    // word.
    if (arg == "--") {
      options_done = true;
      continue;
    }
    std::optional<std::string> inline_value;
    // Splits at the first '=' only, so "--env=A=B" becomes the option "--env" with the value
    // "A=B". From here on `arg` is the bare name, which the comparisons and messages below rely
    // on.
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Usage(StrCat(arg, " needs a value"));
      return args[++i];
    };
    // The lower bound is inclusive, and text that is not a whole number gets the same message as
    // one that is too small.
    auto number = [&](int64_t min) -> Result<int64_t> {
      Result<std::string> text = value();
      if (!text.ok()) return text.error();
      long long n = 0;
      if (!ParseInt64(*text, n) || n < min) {
        return Usage(StrCat(arg, " needs a whole number of at least ", min, ", found ", GoQuote(*text)));
      }
      return static_cast<int64_t>(n);
    };
    // A switch refuses an inline value, so "--json=false" is an error and does not quietly turn
    // the option on.
    auto flag = [&](bool& target) -> Error {
      if (inline_value) return Usage(StrCat(arg, " takes no value"));
      target = true;
      return Error();
    };
    // Starts out as "no error". The helpers below record a failure here and leave their target
    // unchanged, and one check after the chain of options ends the parse.
    Error err;
    auto set_text = [&](auto& target) {
      Result<std::string> v = value();
      if (v.ok()) {
        target = std::move(v).value();
      } else {
        err = v.error();
      }
    };
    // The target's type is generic, so the same helper fills plain numbers and optional ones; for
    // the latter, being set is what later marks the option as given.
    auto set_number = [&](auto& target, int64_t min) {
      Result<int64_t> v = number(min);
      if (v.ok()) {
        target = *v;
      } else {
        err = v.error();
      }
    };
    if (arg == "--help" || arg == "-h") {
      err = flag(options.help);
    } else if (arg == "--json") {
      err = flag(options.json);
    } else if (arg == "--multiplex") {
      err = flag(options.multiplex);
    } else if (arg == "--logs") {
      err = flag(options.logs);
    } else if (arg == "--plugin") {
      set_text(options.plugin);
    } else if (arg == "--address") {
      set_text(options.address);
    } else if (arg == "--env") {
      std::string entry;
      set_text(entry);
      // `err` is tested first because a missing value leaves `entry` empty and already has its own
      // message. "A=" passes as an empty variable, while "A" and "=x" are refused.
      if (!err && (entry.find('=') == std::string::npos || entry[0] == '=')) {
        err = Usage(StrCat("--env needs NAME=VALUE, found ", GoQuote(entry)));
      }
      if (!err) options.env.push_back(entry);
    } else if (arg == "--otlp") {
      std::string address;
      set_text(address);
      // Shares the list with --env, so the two kinds of entry keep their command-line order.
      if (!err) options.env.push_back(StrCat("GF_INSTANCE_OTLP_ADDRESS=", address));
    } else if (arg == "--settings") {
      set_text(options.settings_file);
    } else if (arg == "--endpoint") {
      set_text(options.endpoint);
    } else if (arg == "--pragma") {
      set_text(options.pragma);
    } else if (arg == "--max-concurrency") {
      set_number(options.maxConcurrency, 0);
    } else if (arg == "--timeout-seconds") {
      set_number(options.timeoutSeconds, 0);
    } else if (arg == "--token") {
      set_text(options.token);
    } else if (arg == "--token-file") {
      set_text(options.token_file);
    } else if (arg == "--from") {
      set_text(options.from);
    } else if (arg == "--to") {
      set_text(options.to);
    } else if (arg == "--query-pragma") {
      set_text(query_pragma);
    } else if (arg == "--format") {
      set_text(options.format);
      // The optional may be read only when set_text succeeded, hence the test of `err` in front.
      if (!err && *options.format != "table" && *options.format != "logs" && *options.format != "time_series") {
        err = Usage(StrCat("--format needs table, logs or time_series, found ", GoQuote(*options.format)));
      }
    } else if (arg == "--raw-query") {
      std::string doc;
      set_text(doc);
      // The document is not parsed, so malformed JSON can be sent to the plugin on purpose.
      if (!err) queries.emplace_back(true, doc);
    } else if (arg == "--user-email") {
      set_text(options.user_email);
    } else if (arg == "--max-rows") {
      set_number(options.max_rows, 0);
    } else if (arg == "--max-width") {
      set_number(options.max_width, 0);
    } else if (arg == "--start-timeout") {
      // Zero is refused for the two driver timeouts, whereas the row and width limits above accept
      // it to mean "no limit".
      set_number(options.start_timeout_seconds, 1);
    } else if (arg == "--call-timeout") {
      set_number(options.call_timeout_seconds, 1);
    } else {
      err = Usage(StrCat("unknown option ", GoQuote(arg)));
    }
    if (err) return err;
  }
  // Comes before the remaining checks so that --help works without a command. An invalid argument
  // anywhere on the line has already returned its error by now.
  if (options.help) return options;
  if (options.command.empty()) return Usage("no command given; want health or query");
  if (options.command == "query" && queries.empty()) return Usage("query needs at least one QUERY_TEXT or --raw-query");
  if (!options.plugin.empty() && !options.address.empty()) return Usage("--plugin and --address exclude each other");
  for (const auto& [raw, text] : queries) {
    options.query_documents.push_back(raw ? text : QueryDocument(text, query_pragma, options.format));
  }
  return options;
}

// Flags win over the settings file, and the built-in defaults apply only when there is no file. A
// file that lacks "timeoutSeconds" therefore stays without it, even when other flags are merged
// in.
Result<std::string> BuildSettingsDocument(const DriverOptions& options) {
  // Tests whether the options were given, not their values, so `--max-concurrency 0` counts as an
  // override.
  const bool any_flag = options.endpoint || options.pragma || options.maxConcurrency || options.timeoutSeconds;
  JsonObject doc;
  if (!options.settings_file.empty()) {
    Result<std::string> text = ReadFile(options.settings_file);
    if (!text.ok()) return Error::Wrapf("--settings", text.error());
    // Without overrides the document goes to the plugin exactly as written,
    // so malformed settings can be tried too.
    if (!any_flag) return text;
    Result<JsonValue> parsed = ParseJson(*text);
    if (!parsed.ok()) return Error::Wrapf(StrCat("--settings ", options.settings_file), parsed.error());
    // An array or a bare number is valid JSON but has no members to replace. It is refused only on
    // this path; without flags it has already been returned as it stands.
    if (!parsed->IsObject()) {
      return Error::New(
          StrCat("--settings ", options.settings_file, ": not a JSON object, so flags cannot override it"));
    }
    doc = *parsed->AsObject();
  } else {
    doc["maxConcurrency"] = JsonValue(10);
    doc["timeoutSeconds"] = JsonValue(30);
  }
  // The plugin matches keys without regard to case: an override replaces
  // every spelling of its key.
  auto set = [&doc](std::string_view key, JsonValue value) {
    // With `--endpoint b`, a file holding {"Endpoint":"a"} ends up as {"endpoint":"b"}. Assigning
    // alone would leave both spellings in the document and the result up to the reader.
    std::erase_if(doc, [key](const auto& member) { return EqualsIgnoreCase(member.first, key); });
    doc[std::string(key)] = std::move(value);
  };
  if (options.endpoint) set("endpoint", *options.endpoint);
  if (options.pragma) set("pragma", *options.pragma);
  if (options.maxConcurrency) set("maxConcurrency", *options.maxConcurrency);
  if (options.timeoutSeconds) set("timeoutSeconds", *options.timeoutSeconds);
  return JsonValue(std::move(doc)).ToJson();
}

// The first source given wins: --token, then the token file, then the environment value passed in
// by the caller. With none of them the result is an empty string, not an error, so a caller that
// needs a token must check for that.
Result<std::string> ResolveToken(const DriverOptions& options, const char* env_token) {
  // Presence decides here, so an explicitly empty --token still overrides the file and the
  // environment.
  if (options.token) return *options.token;
  if (!options.token_file.empty()) {
    Result<std::string> text = ReadFile(options.token_file);
    // The file's content is the secret: errors name the file, never the text.
    if (!text.ok()) return Error::Wrapf("--token-file", text.error());
    // Keeps the first line only: "abc\r\nnote" yields "abc". Without a newline, find returns npos
    // and the whole text is taken. Other spaces are kept as part of the token.
    std::string token = text->substr(0, text->find('\n'));
    if (!token.empty() && token.back() == '\r') token.pop_back();
    return token;
  }
  // Constructing a std::string from a null pointer is undefined behaviour, so an unset variable is
  // mapped to an empty string.
  return env_token != nullptr ? std::string(env_token) : std::string();
}

}  // namespace quarnix::driver
