#include "pkg/plugin/pragma/pragma.h"

#include "base/strings.h"

namespace quarnix {

std::string Pragma::String() const {
  std::string out = StrCat("pragma comment.application=\"", appName, " ", appVersion, "\" pragma comment.component=\"",
                           component, "\"");
  if (!grafanaEmail.empty()) StrAppend(out, " pragma comment.user=\"", grafanaEmail, "\"");
  return out;
}

Result<std::string> getQueryPragma(const BackendQuery& query, std::string_view ds_default_pragma) {
  if (query.HasQueryPragma()) {
    Result<std::string> own = query.QueryPragma();
    if (!own.ok() || !own->empty()) return own;
  }
  return std::string(ds_default_pragma);
}

}  // namespace quarnix
