// Fuzz target: a query's JSON document and the pragma composed for it. The
// input is the document; after NUL bytes follow the data source's default
// pragma, the user's e-mail and the plugin version.
//
// Every run checks that a decoded document writes out and decodes again to
// the same values, that the typed accessors agree with each other, and that
// the component chosen is the query's own pragma or the default, unchanged
// in the pragma text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "pkg/plugin/pragma/pragma.h"
#include "pkg/plugin/typed_query/typed_query.h"

namespace quarnix {
namespace {

constexpr char kTarget[] = "query_fuzz";

void Run(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitAtNul(data, size);
  parts.resize(std::max<size_t>(parts.size(), 4));
  HostQuery host_query;
  host_query.refId = "A";
  host_query.json = parts[0];
  Result<BackendQuery> query = NewTypedQuery(host_query);
  if (!query.ok()) return;

  host_query.json = JsonValue(query->values).ToJson();
  Result<BackendQuery> again = NewTypedQuery(host_query);
  if (!again.ok()) fuzz::Fail(kTarget, "the written document does not decode: " + again.error().message());
  if (!(JsonValue(again->values) == JsonValue(query->values))) {
    fuzz::Fail(kTarget, "the written document decodes to other values: " + host_query.json);
  }

  Result<std::string> text = query->QueryText();
  if (text.ok() && !query->HasQueryText()) fuzz::Fail(kTarget, "a query text that is not present");
  Result<std::string> own = query->QueryPragma();
  Result<std::string> component = getQueryPragma(*query, parts[1]);
  if (!component.ok()) {
    if (own.ok()) fuzz::Fail(kTarget, "a text pragma is refused: " + component.error().message());
    return;
  }
  const std::string& want = query->HasQueryPragma() ? *own : parts[1];
  if (*component != want) fuzz::Fail(kTarget, "component " + *component + " is neither the query's nor the default");

  Pragma pragma{*component, std::string(kPragmaAppName), parts[3], parts[2]};
  const std::string line = pragma.String();
  if (line.find("comment.component=\"" + *component + "\"") == std::string::npos) {
    fuzz::Fail(kTarget, "the pragma text lost its component: " + line);
  }
}

}  // namespace
}  // namespace quarnix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnix::Run(data, size);
  return 0;
}
