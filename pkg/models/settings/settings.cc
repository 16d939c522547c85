/*
 * Converts one instance's settings between JSON text and a PluginSettings record.
 * LoadPluginSettings parses the document, decodes it into the record through a table of keys and
 * field addresses, and adds the token from the separate secure map last. ToJson writes the record
 * back without touching the secrets.
 */
#include "pkg/models/settings/settings.h"

#include <simdjson.h>

#include "base/json_decode.h"
#include "base/json_parser_pool.h"
#include "base/json_writer.h"

namespace quarnix {

std::string PluginSettings::ToJson() const {
  std::string out;
  JsonWriter w(out);
  w.BeginObject()
      .Key("endpoint")
      .String(Endpoint)
      .Key("pragma")
      .String(Pragma)
      .Key("maxConcurrency")
      .Int(MaxConcurrency)
      .Key("timeoutSeconds")
      .Int(TimeoutSeconds);
  const std::pair<std::string_view, const std::string*> log_fields[] = {
      {"logTimeField", &LogTimeField}, {"logMessageField", &LogMessageField}, {"logLevelField", &LogLevelField}};
  for (const auto& [key, value] : log_fields) {
    // An unset column leaves no key behind, so a record without log columns gives just the four
    // keys above.
    if (!value->empty()) w.Key(key).String(*value);
  }
  w.EndObject();
  return out;
}

Result<PluginSettings> LoadPluginSettings(const InstanceSettings& settings) {
  PluginSettings loaded;
  // The lease must outlive `doc`, because a simdjson element points into memory that its parser
  // owns.
  JsonParserPool::Lease parser = JsonParserPool::Default().Acquire();
  Result<simdjson::dom::element> doc = ParseJsonDom(parser.parser(), settings.jsonData);
  // One variable carries either the parse error or the decode error, so both get the same wrapping
  // below.
  Error err = doc.error();
  if (doc.ok()) {
    const JsonField fields[] = {
        JsonField::String("endpoint", &loaded.Endpoint),
        JsonField::String("pragma", &loaded.Pragma),
        JsonField::Int64("maxConcurrency", &loaded.MaxConcurrency),
        JsonField::Int64("timeoutSeconds", &loaded.TimeoutSeconds),
        JsonField::String("logTimeField", &loaded.LogTimeField),
        JsonField::String("logMessageField", &loaded.LogMessageField),
        JsonField::String("logLevelField", &loaded.LogLevelField),
    };
    err = DecodeJsonObject(*doc, fields);
  }
  if (err) return Error::Wrapf("could not unmarshal PluginSettings json", err);
  loaded.Secrets = loadSecretPluginSettings(&settings.decryptedSecureJsonData);
  return loaded;
}

SecretPluginSettings loadSecretPluginSettings(const StringMap* secure_values) {
  SecretPluginSettings secrets;
  if (secure_values == nullptr) return secrets;
  // The lookup is exact: a secure value stored under "Token" is not found.
  if (auto it = secure_values->find("token"); it != secure_values->end()) secrets.Token = it->second;
  return secrets;
}

}  // namespace quarnix
