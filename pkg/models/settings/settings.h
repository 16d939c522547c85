// The settings of one data-source instance: the plain settings document that
// the host stores unchanged, and the secret bearer token from the secure
// values that the host hands over already decrypted.
//
// The token is kept apart in SecretPluginSettings, which has no JSON form, no
// stream operator and no other way to be printed: only the search client reads
// it, to build its Authorization header. PluginSettings::ToJson, the form used
// when the settings are logged, never contains it.
//
// Records are plain values, loaded once per instance and then only read; any
// number of threads may read one concurrently.
#ifndef QUARNIX_PKG_MODELS_SETTINGS_SETTINGS_H_
#define QUARNIX_PKG_MODELS_SETTINGS_SETTINGS_H_

#include <cstdint>
#include <string>

#include "base/result.h"
#include "host/records.h"

namespace quarnix {

// The secure values that the plugin reads.
struct SecretPluginSettings {
  std::string Token;  // the bearer token of every search request; may be empty
};

// The non-secret settings. There are no defaults: a key that is absent or null
// leaves its field empty or zero.
struct PluginSettings {
  std::string Endpoint;        // "endpoint": base URL of the search service
  std::string Pragma;          // "pragma": the default component pragma
  int64_t MaxConcurrency = 0;  // "maxConcurrency": searches running at once
  int64_t TimeoutSeconds = 0;  // "timeoutSeconds": limit of one HTTP exchange
  // The columns of a logs-format answer (pkg/plugin/fields/logs_frame.h);
  // empty: found by the frame's own rules.
  std::string LogTimeField;      // "logTimeField": the lines' time
  std::string LogMessageField;   // "logMessageField": the lines' text
  std::string LogLevelField;     // "logLevelField": the lines' level
  SecretPluginSettings Secrets;  // from the secure values only; never in JSON

  // {"endpoint":..,"pragma":..,"maxConcurrency":..,"timeoutSeconds":..}, in
  // that order, compact, followed by "logTimeField", "logMessageField" and
  // "logLevelField" where they are not empty. Never the secrets.
  std::string ToJson() const;
};

// Builds the settings of an instance from the host's settings document and
// secure values. Document keys match the field keys without regard to letter
// case; unknown keys are ignored; a later key wins. Fails with "could not
// unmarshal PluginSettings json: <reader's message>" (the reader's error kept
// as the cause) when the document is empty, not valid JSON, not an object, or
// holds a value of the wrong kind; no partial record is returned then. The
// document null reads like {}. A missing token is not an error.
Result<PluginSettings> LoadPluginSettings(const InstanceSettings& settings);

// The secrets from the secure values: the value under "token", or the empty
// token when the key or the whole map (nullptr) is missing.
SecretPluginSettings loadSecretPluginSettings(const StringMap* secure_values);

}  // namespace quarnix

#endif  // QUARNIX_PKG_MODELS_SETTINGS_SETTINGS_H_
