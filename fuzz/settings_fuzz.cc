// Fuzz target: a data source's settings as the host hands them over. The
// input is the plain settings document; after a NUL byte come the secure
// values, key and value in turn, each ended by a NUL byte.
//
// Every run checks that a failure carries the settings' message, and that a
// loaded record's JSON form loads again to the same record, without the
// token, which comes from the secure values alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/models/settings/settings.h"

namespace quarnix {
namespace {

constexpr char kTarget[] = "settings_fuzz";

void Run(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitAtNul(data, size);
  InstanceSettings settings;
  settings.jsonData = parts[0];
  for (size_t i = 1; i + 1 < parts.size(); i += 2) settings.decryptedSecureJsonData[parts[i]] = parts[i + 1];

  Result<PluginSettings> loaded = LoadPluginSettings(settings);
  if (!loaded.ok()) {
    if (!loaded.error().message().starts_with("could not unmarshal PluginSettings json: ")) {
      fuzz::Fail(kTarget, "unexpected failure: " + loaded.error().message());
    }
    return;
  }
  auto token = settings.decryptedSecureJsonData.find("token");
  if (loaded->Secrets.Token != (token == settings.decryptedSecureJsonData.end() ? "" : token->second)) {
    fuzz::Fail(kTarget, "the token is not the secure value's");
  }

  InstanceSettings again;
  again.jsonData = loaded->ToJson();
  Result<PluginSettings> reloaded = LoadPluginSettings(again);
  if (!reloaded.ok()) fuzz::Fail(kTarget, "the JSON form does not load: " + reloaded.error().message());
  if (reloaded->ToJson() != again.jsonData || !reloaded->Secrets.Token.empty()) {
    fuzz::Fail(kTarget, "the JSON form loads to another record: " + again.jsonData);
  }
}

}  // namespace
}  // namespace quarnix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnix::Run(data, size);
  return 0;
}
