/*
 * Builds one X509_STORE for the whole process out of PEM files on disk and lends it to TLS
 * contexts. LoadRoots takes the places to look from the environment or the built-in lists and
 * passes each text it can read to AddPemCertificates, which counts what the store accepted. The
 * result sits in a function-local static guarded by RootsMutex: UseSystemRoots and SystemRootCount
 * fill it on first use, and ReloadSystemRootsForTesting swaps in a fresh one. A context holds its
 * own reference to the store it was given, so a swap neither frees nor changes that store.
 */
#include "pkg/plugin/client/trust_store.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"

namespace quarnix {

namespace {

constexpr const char* kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kCertDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// Only regular files are read: a directory or a pipe among the
// certificates is skipped.
bool ReadRegularFile(const std::string& path, std::string& out) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file in another directory passes this
  // check.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return false;
  out = std::move(*text);
  return true;
}

// Adds every CERTIFICATE block of `pem` that parses; returns how many.
size_t AddPemCertificates(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  size_t added = 0;
  for (;;) {
    // PEM_read_bio allocates these three for each block it reads, so they are freed at the end of
    // every round.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // A non-empty header means the block carries attributes such as encryption, and its data is
    // then not plain DER.
    if (std::strcmp(name, "CERTIFICATE") == 0 && (header == nullptr || *header == '\0')) {
      // d2i_X509 advances the pointer it is given; working on a copy keeps `data` valid for
      // OPENSSL_free.
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        // The store takes its own reference to the certificate, so the local one is dropped right
        // after.
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  BIO_free(bio);
  return added;
}

bool IsSameDirectorySymlink(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  // A target without a slash lies beside the link: "ca.pem" gives true, "../certs/ca.pem" gives
  // false. readlink adds no terminator, so the search is bounded by n.
  return std::memchr(target, '/', static_cast<size_t>(n)) == nullptr;
}

struct Roots {
  X509_STORE* store = nullptr;
  size_t count = 0;
};

Roots LoadRoots() {
  Roots roots;
  roots.store = X509_STORE_new();
  std::vector<std::string> files;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    files.emplace_back(f);
  } else {
    files.assign(std::begin(kCertFiles), std::end(kCertFiles));
  }
  std::string text;
  for (const std::string& file : files) {
    if (ReadRegularFile(file, text)) {
      roots.count += AddPemCertificates(roots.store, text);
      // The first file that can be read ends the search, even if none of its blocks parsed.
      break;
    }
  }
  std::vector<std::string> dirs;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    std::string_view rest = d;
    // "/a:/b" yields "/a" and "/b". An empty piece is kept, but opendir fails on it and the loop
    // below passes over it.
    while (true) {
      const size_t colon = rest.find(':');
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    dirs.assign(std::begin(kCertDirectories), std::end(kCertDirectories));
  }
  for (const std::string& dir : dirs) {
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* entry = readdir(handle)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(handle);
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      if (IsSameDirectorySymlink(path)) continue;
      if (ReadRegularFile(path, text)) roots.count += AddPemCertificates(roots.store, text);
    }
  }
  return roots;
}

Mutex& RootsMutex() {
  // Never deleted, so the lock stays usable while other statics are destroyed at exit.
  static Mutex* mu = new Mutex();
  return *mu;
}

// Loaded on first use.
Roots& ProcessRoots() REQUIRES(RootsMutex()) {
  static Roots* roots = new Roots();
  return *roots;
}

Roots& LoadedRootsLocked() REQUIRES(RootsMutex()) {
  Roots& roots = ProcessRoots();
  // A null store means "not loaded yet". A load that found no certificates still leaves a store,
  // so it is not repeated.
  if (roots.store == nullptr) roots = LoadRoots();
  return roots;
}

}  // namespace

void UseSystemRoots(SSL_CTX* ctx) {
  X509_STORE* store;
  {
    MutexLock lock(RootsMutex());
    store = LoadedRootsLocked().store;
    // The extra reference is taken under the lock; without it a concurrent reload could free the
    // store before the context gets it.
    X509_STORE_up_ref(store);
  }
  // set1 adds a reference for the context, so the one taken above is released afterwards.
  SSL_CTX_set1_cert_store(ctx, store);
  X509_STORE_free(store);
}

size_t SystemRootCount() {
  MutexLock lock(RootsMutex());
  return LoadedRootsLocked().count;
}

void ReloadSystemRootsForTesting() {
  // The files are read before the lock is taken, so other threads wait only for the swap.
  Roots fresh = LoadRoots();
  Roots old;
  {
    MutexLock lock(RootsMutex());
    old = ProcessRoots();
    ProcessRoots() = fresh;
  }
  if (old.store != nullptr) X509_STORE_free(old.store);
}

}  // namespace quarnix
