// Reading and writing whole files: settings and token files, certificate
// bundles, /proc files, the standalone mode's address and pid files.
//
// Errors carry errno (Error::Errno()) and say which step failed on which
// path: "open /x: No such file or directory", "read /x: Is a directory".
//
// Thread-safety: thread-safe; each call uses a descriptor of its own.
#ifndef QUARNIX_BASE_FILE_H_
#define QUARNIX_BASE_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quarnix {

// The whole content of `path`, read to its end (so files whose size the
// system does not know, like those under /proc, are read whole too).
Result<std::string> ReadFile(const std::string& path);

// Writes `content` to `path`, which is truncated, or created with `mode`
// (less the process's umask).
Error WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);

}  // namespace quarnix

#endif  // QUARNIX_BASE_FILE_H_
