/*
 * Finds a free path for a unix-domain socket, gets it listened on, and removes the socket file at
 * the end. Create settles the path and the group; then either Attach leaves the binding to the RPC
 * server or ListenDirectly does it here. Started confirms that a socket is there before it changes
 * group and mode, so it has to come after the bind. The destructor runs Close too, which acts
 * once.
 */
#include "host/serving/listener.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <grpcpp/security/server_credentials.h>

#include "base/strings.h"
#include "host/serving/handshake.h"

namespace quarnix {
namespace {

// Falls back on a generator of the calling thread, which needs no lock, when the kernel gives an
// error or fewer than four bytes. The number only has to vary: the exclusive open in Create
// decides whether a name is free.
uint32_t RandomUint32() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  static thread_local std::mt19937 fallback{std::random_device{}()};
  return static_cast<uint32_t>(fallback());
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return StrCat(dir, name);
  return StrCat(dir, "/", name);
}

}  // namespace

Result<gid_t> ResolveSocketGroup(const std::string& group) {
  long long id = 0;
  if (ParseInt64(group, id)) {
    // The highest value of gid_t is refused as well, because chown reads it as "leave the group
    // alone". With a 32-bit gid_t the largest ID accepted is 4294967294. A number is not looked
    // up, so the group need not have an entry.
    if (id < 0 || static_cast<unsigned long long>(id) >= static_cast<gid_t>(-1)) {
      return Error::New(StrCat("failed to find gid from ", GoQuote(group), ": group ID out of range"));
    }
    return static_cast<gid_t>(id);
  }
  std::vector<char> buf(4096);
  while (true) {
    struct group entry;
    struct group* found = nullptr;
    const int rc = getgrnam_r(group.c_str(), &entry, buf.data(), buf.size(), &found);
    // The entry's strings live in buf, which doubles from 4096 bytes up to 1 MiB. ERANGE at that
    // size is reported as an error below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      return Error::Wrap(StrCat("failed to find gid from ", GoQuote(group), ": group: lookup groupname ", group, ": ",
                                std::strerror(rc)),
                         Error::FromErrno(rc));
    }
    // getgrnam_r reports an unknown name as success with a null result, not as an error code.
    if (found == nullptr) {
      return Error::New(StrCat("failed to find gid from ", GoQuote(group), ": group: unknown group ", group));
    }
    return found->gr_gid;
  }
}

Result<std::unique_ptr<UnixSocketListener>> UnixSocketListener::Create(const std::string& dir,
                                                                       const std::string& group) {
  std::string path;
  // The name space is 2^32 wide; a directory where this many tries all collide
  // is not a usable socket directory.
  for (int attempt = 0;; ++attempt) {
    path = JoinPath(dir, StrCat(kSocketFilePrefix, RandomUint32()));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // Only a taken name is worth another try; a missing directory, for example, fails at once.
    if (errno != EEXIST || attempt >= 10000) {
      return Error::FromErrno(errno, StrCat("open ", path));
    }
  }
  // bind refuses a path that exists, so the placeholder has to go before anyone listens.
  if (::unlink(path.c_str()) != 0) {
    return Error::FromErrno(errno, StrCat("remove ", path));
  }
  // The terminating zero must fit too: where sun_path has 108 bytes, the longest path accepted has
  // 107.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error::New(StrCat("listen unix ", path, ": bind: invalid argument"));
  }
  std::optional<gid_t> gid;
  if (!group.empty()) {
    Result<gid_t> resolved = ResolveSocketGroup(group);
    if (!resolved.ok()) return resolved.error();
    gid = *resolved;
  }
  return std::unique_ptr<UnixSocketListener>(new UnixSocketListener(std::move(path), gid));
}

UnixSocketListener::~UnixSocketListener() { Close(); }

void UnixSocketListener::Attach(grpc::ServerBuilder& builder, std::shared_ptr<grpc::ServerCredentials> credentials) {
  // The builder keeps the pointer to selected_port_ and fills it when the server is built, so this
  // object must live until then. It stays 0 when the bind fails, which Started checks.
  builder.AddListeningPort(StrCat("unix:", path_), std::move(credentials), &selected_port_);
}

Result<int> UnixSocketListener::ListenDirectly() {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);  // Create checked the length
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, StrCat("listen unix ", path_, ": socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Taken before close, which may change errno.
    Error e = Error::FromErrno(errno, StrCat("listen unix ", path_));
    ::close(fd);
    return e;
  }
  listening_directly_ = true;
  return fd;
}

Error UnixSocketListener::Started(grpc::Server& /*server*/) {
  struct stat st;
  if ((selected_port_ == 0 && !listening_directly_) || ::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return Error::New(StrCat("listen unix ", path_, ": the socket is not listening"));
  }
  if (!gid_.has_value()) return Error();
  // The owner ID of -1 keeps the owner. The group changes before the mode, so 0660 is never
  // applied for the former group.
  if (::chown(path_.c_str(), static_cast<uid_t>(-1), *gid_) != 0) {
    return Error::FromErrno(errno, StrCat("chown ", path_));
  }
  if (::chmod(path_.c_str(), 0660) != 0) {
    return Error::FromErrno(errno, StrCat("chmod ", path_));
  }
  return Error();
}

void UnixSocketListener::Close() {
  if (closed_.exchange(true)) return;
  // The RPC library stops listening when the server shuts down; the socket
  // file is ours to remove. Only a socket is removed, never a file that
  // someone else put at the path since.
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
}

}  // namespace quarnix
