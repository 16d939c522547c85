// The file the host starts: gpx_<plugin ID>_linux_<architecture> in the
// plugin's folder. It replaces itself (execve) with the GNU C library's
// dynamic loader carried in the package, which loads the plugin with the
// libraries carried beside it:
//
//   <folder>/lib/<platform>/<loader> --library-path <folder>/lib/<platform>
//       --argv0 <argv[0]> <folder>/lib/<platform>/<program> <arguments>...
//
// so that nothing is taken from the system but the kernel. Being linked
// statically and calling nothing that loads a library or reads a system
// file, the launcher itself runs on any Linux of its architecture.
//
// execve keeps the process: its ID, its standard streams, its signal mask
// and ignored signals, and its parent; the host sees the plugin's handshake
// line, signals and exit status as if it had started the plugin directly.
// The loader is told the library folder on its command line rather than
// through LD_LIBRARY_PATH, so that the commands the plugin runs use the
// system's own libraries.
//
// The launcher's own path goes to the plugin in QUARNIX_EXECUTABLE_PATH (the
// plugin takes it out of its environment at start): the plugin's files, such
// as the standalone ones, belong next to the file the host started, not next
// to the loader. The path is the kernel's record of the running file
// (/proc/self/exe, links resolved); without /proc it is argv[0], made
// absolute.
//
// When the plugin cannot be started, the launcher writes why on standard
// error and exits with status 127.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__x86_64__)
#define QUARNIX_PLATFORM "linux_amd64"
#define QUARNIX_LOADER "ld-linux-x86-64.so.2"
#elif defined(__aarch64__)
#define QUARNIX_PLATFORM "linux_arm64"
#define QUARNIX_LOADER "ld-linux-aarch64.so.1"
#else
#error "the package has no library folder for this architecture"
#endif

#ifndef QUARNIX_PROGRAM
#error "QUARNIX_PROGRAM names the plugin executable under lib/<platform>/"
#endif

#define QUARNIX_EXECUTABLE_PATH_VARIABLE "QUARNIX_EXECUTABLE_PATH"

enum { kCannotStart = 127 };

extern char** environ;

static void WriteText(const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= (size_t)n;
  }
}

// "<program>: <what>[ <path>]: <the error's text>" on standard error.
static int Fail(const char* program, const char* what, const char* path, int error) {
  WriteText(program);
  WriteText(": ");
  WriteText(what);
  if (path != NULL) {
    WriteText(" ");
    WriteText(path);
  }
  WriteText(": ");
  WriteText(strerror(error));
  WriteText("\n");
  return kCannotStart;
}

// Writes the concatenation of `parts` (ending with NULL) to `out`; fails
// with ENAMETOOLONG when it does not fit.
static int Join(char* out, size_t size, const char* const* parts) {
  size_t used = 0;
  for (; *parts != NULL; ++parts) {
    const size_t n = strlen(*parts);
    if (n >= size - used) return ENAMETOOLONG;
    memcpy(out + used, *parts, n);
    used += n;
  }
  out[used] = '\0';
  return 0;
}

// The path of this file: /proc/self/exe, else `argv0` when it holds a slash
// (made absolute against the working directory).
static int SelfPath(const char* argv0, char* out, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n > 0 && (size_t)n < size - 1) {
    out[n] = '\0';
    return 0;
  }
  if (argv0 == NULL || strchr(argv0, '/') == NULL) return n < 0 ? errno : ENAMETOOLONG;
  if (argv0[0] == '/') {
    const char* parts[] = {argv0, NULL};
    return Join(out, size, parts);
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == NULL) return errno;
  const char* parts[] = {cwd, "/", argv0, NULL};
  return Join(out, size, parts);
}

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != NULL ? argv[0] : QUARNIX_PROGRAM "_" QUARNIX_PLATFORM;

  char self[PATH_MAX];
  int error = SelfPath(argc > 0 ? argv[0] : NULL, self, sizeof self);
  if (error != 0) return Fail(program, "cannot find its own path", NULL, error);

  // The folder: everything before the last slash ("/" for a file at the root).
  char folder[PATH_MAX];
  const char* slash = strrchr(self, '/');
  const size_t folder_length = slash == self ? 0 : (size_t)(slash - self);
  memcpy(folder, self, folder_length);
  folder[folder_length] = '\0';

  char libraries[PATH_MAX], loader[PATH_MAX], plugin[PATH_MAX];
  const char* library_parts[] = {folder, "/lib/" QUARNIX_PLATFORM, NULL};
  error = Join(libraries, sizeof libraries, library_parts);
  const char* loader_parts[] = {libraries, "/" QUARNIX_LOADER, NULL};
  if (error == 0) error = Join(loader, sizeof loader, loader_parts);
  const char* plugin_parts[] = {libraries, "/" QUARNIX_PROGRAM, NULL};
  if (error == 0) error = Join(plugin, sizeof plugin, plugin_parts);
  if (error != 0) return Fail(program, "cannot run the plugin next to", self, error);

  if (setenv(QUARNIX_EXECUTABLE_PATH_VARIABLE, self, 1) != 0) {
    return Fail(program, "cannot set", QUARNIX_EXECUTABLE_PATH_VARIABLE, errno);
  }

  // The loader's options, the plugin, then the arguments after argv[0].
  enum { kLoaderWords = 6 };
  const int rest = argc > 1 ? argc - 1 : 0;
  char** words = calloc((size_t)(kLoaderWords + rest + 1), sizeof *words);
  if (words == NULL) return Fail(program, "cannot start", loader, ENOMEM);
  words[0] = loader;
  words[1] = "--library-path";
  words[2] = libraries;
  words[3] = "--argv0";
  words[4] = (char*)program;
  words[5] = plugin;
  for (int i = 0; i < rest; ++i) words[kLoaderWords + i] = argv[1 + i];
  words[kLoaderWords + rest] = NULL;

  execve(loader, words, environ);
  return Fail(program, "cannot start", loader, errno);
}
