/*
 * Reads the small files of a plugin directory and turns them into start-up values: an address with
 * an optional process ID, and the name of an executable. The readers build their paths with
 * JoinPath, load the text and check it before handing anything back, so a caller gets either a
 * checked value or an Error. ReadPluginExecutable runs the same helper on two places in turn.
 * Nothing is kept between calls.
 */
#include "pkg/main/standalone_files.h"

#include <signal.h>

#include <cerrno>
#include <climits>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"

namespace quarnix {
namespace {

bool IsNotFound(const Error& e) { return e.Errno() == ENOENT; }

// Go's decimal integer parse, for process IDs.
Result<long long> Atoi(std::string_view text) {
  long long v = 0;
  if (!ParseInt64(text, v)) {
    return Error::New(StrCat("strconv.Atoi: parsing ", GoQuote(text), ": invalid syntax"));
  }
  return v;
}

// With `under_datasource` the value is relative to the "datasource" folder, so "../gpx_y" comes
// back as "gpx_y", relative to the plugin directory. A document that is not an object, an absent
// member, a member that is not a string and an empty one all end in the same message.
Result<std::string> ReadExecutableMember(const std::string& path, bool under_datasource) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  Result<JsonValue> doc = ParseJson(*text);
  if (!doc.ok()) return doc.error();
  const JsonObject* obj = doc->AsObject();
  const JsonValue* member = nullptr;
  if (obj != nullptr) {
    if (auto it = obj->find("executable"); it != obj->end()) member = &it->second;
  }
  const std::string* exe = member == nullptr ? nullptr : member->AsString();
  if (exe == nullptr || exe->empty()) return Error::New("plugin.json is missing: executable");
  if (!under_datasource) return *exe;
  if (exe->rfind("../", 0) != 0) {
    return Error::New("datasource should reference executable in root folder");
  }
  // "../" alone names no executable; an empty name would match every
  // process when the other plugin processes are looked for.
  if (exe->size() == 3) return Error::New("plugin.json is missing: executable");
  return exe->substr(3);
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<StandaloneClientSettings> ReadStandaloneClientSettings(const std::string& dir,
                                                              const std::optional<std::string>& address) {
  StandaloneClientSettings settings;
  if (address) {
    settings.address = *address;
  } else {
    Result<std::string> text = ReadFile(JoinPath(dir, kStandaloneAddressFile));
    if (text.ok()) {
      settings.address = std::string(TrimSpace(*text));
    } else if (!IsNotFound(text.error())) {
      return Error::Wrapf("read standalone file", text.error());
    }
  }
  // Catches an empty `address` argument, a missing file and a file of blanks alike.
  if (settings.address.empty()) return Error::New("address is empty");

  Result<std::string> pid_text = ReadFile(JoinPath(dir, kStandalonePidFile));
  if (!pid_text.ok()) {
    if (IsNotFound(pid_text.error())) return settings;
    return Error::Wrapf("read pid file", pid_text.error());
  }
  const std::string_view trimmed = TrimSpace(*pid_text);
  if (trimmed.empty()) return settings;
  Result<long long> pid = Atoi(trimmed);
  if (!pid.ok()) return Error::Wrapf("could not parse pid", pid.error());
  // Only a positive ID names one process; kill(0) or a negative ID would
  // probe whole process groups.
  if (*pid <= 0 || *pid > INT32_MAX || ::kill(static_cast<pid_t>(*pid), 0) != 0) {
    return Error::New("standalone server is not running");
  }
  settings.pid = static_cast<pid_t>(*pid);
  return settings;
}

Result<std::string> ReadPluginExecutable(const std::string& directory) {
  Result<std::string> root = ReadExecutableMember(JoinPath(directory, "plugin.json"), false);
  if (root.ok()) return root;
  Result<std::string> nested = ReadExecutableMember(JoinPath(directory, "datasource/plugin.json"), true);
  if (nested.ok()) return nested;
  // The root file's error is reported even if the nested file failed for another reason.
  return root.error();
}

}  // namespace quarnix
