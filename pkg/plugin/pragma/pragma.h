// The pragma comments that follow the user's query text in every search sent
// for a panel or alert: the sending application and its version, the
// component, and the host user on whose behalf the query runs. The health
// check sends none.
//
// Pragma is a plain value; String() is safe to call from any thread.
#ifndef QUARNIX_PKG_PLUGIN_PRAGMA_PRAGMA_H_
#define QUARNIX_PKG_PLUGIN_PRAGMA_PRAGMA_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/plugin/typed_query/typed_query.h"

namespace quarnix {

// The application name of every pragma.
inline constexpr std::string_view kPragmaAppName = "grafanaPlugin";

struct Pragma {
  std::string component;     // chosen by the query or the data source
  std::string appName;       // always kPragmaAppName
  std::string appVersion;    // the plugin version of the request's context
  std::string grafanaEmail;  // the request user's e-mail; empty when none

  // pragma comment.application="<appName> <appVersion>" pragma
  // comment.component="<component>", then, when grafanaEmail is not empty,
  // one blank and pragma comment.user="<grafanaEmail>". Values are inserted
  // unchanged: no quoting, escaping or trimming.
  std::string String() const;
};

// The component of a query: the query's own pragma when it names a non-empty
// one, else `dsDefaultPragma` (which may be empty). Fails when the query's
// "pragma" is present but not text (see BackendQuery::QueryPragma).
Result<std::string> getQueryPragma(const BackendQuery& query, std::string_view ds_default_pragma);

}  // namespace quarnix

#endif  // QUARNIX_PKG_PLUGIN_PRAGMA_PRAGMA_H_
