/*
 * Serves HTTP requests from one thread, sending the same prebuilt answer for each. Start creates
 * the listening socket, the eventfd and the epoll set, hands them to the object and starts the
 * thread that runs Loop. Loop accepts connections and passes their events to Serve, which buffers
 * input, finds request ends with FrameRequest and leaves Flush to send what is owed. Connections
 * belong to that thread alone; other threads reach it through atomics, the mutex-guarded last
 * request and the eventfd. The thread must be joined before the descriptors are closed.
 */
#include "bench/keepalive_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/strings.h"

namespace quarnix {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
// A declared length equal to this is accepted; one byte more makes the request unsupported.
constexpr long long kMaxBodyBytes = 16 * 1024 * 1024;
// Beyond this many unsent answer bytes the connection is not read until the
// peer has taken some, so a client that pipelines without reading cannot
// grow the buffer without bound.
constexpr size_t kMaxPendingBytes = 1024 * 1024;

// Closes the descriptor it holds, unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  // Leaves -1 behind, which makes the destructor skip its close, so the caller becomes the only
  // owner.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The descriptor is stored as the event's data, which is how Loop tells the wake, listening and
// connection events apart. EPOLL_CTL_MOD replaces the whole mask, so `events` must name everything
// still wanted.
bool Watch(int epoll_fd, int op, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return epoll_ctl(epoll_fd, op, fd, &event) == 0;
}

enum class Framing { kComplete, kIncomplete, kUnsupported };

// Finds the end of the first request in `bytes`: its length when complete.
Framing FrameRequest(std::string_view bytes, size_t& length) {
  const size_t header_end = bytes.find("\r\n\r\n");
  if (header_end == std::string_view::npos) {
    return bytes.size() > kMaxHeaderBytes ? Framing::kUnsupported : Framing::kIncomplete;
  }
  long long body_length = 0;
  bool saw_length = false;
  // Keeping the last header's line break means each line in `rest` ends in one, so the searches
  // below cannot miss. For "GET / HTTP/1.1" with no headers, header_end is 14 and `rest` is 16
  // bytes, all removed as the request line.
  std::string_view rest = bytes.substr(0, header_end + 2);
  rest.remove_prefix(std::min(rest.size(), rest.find("\r\n") + 2));  // the request line
  while (!rest.empty()) {
    const size_t line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) return Framing::kUnsupported;
    if (EqualsIgnoreCase(name, "Content-Length")) {
      long long parsed = 0;
      // Repeating the header with the same value is accepted. Two different values would leave the
      // start of the next request ambiguous.
      if (!ParseInt64(value, parsed) || parsed < 0 || parsed > kMaxBodyBytes || (saw_length && parsed != body_length)) {
        return Framing::kUnsupported;
      }
      body_length = parsed;
      saw_length = true;
    }
  }
  // With header_end 100 and a Content-Length of 20, length is 124: 120 buffered bytes are
  // incomplete, while 130 hold the request and 6 bytes of the next.
  length = header_end + 4 + static_cast<size_t>(body_length);
  return bytes.size() < length ? Framing::kIncomplete : Framing::kComplete;
}

}  // namespace

struct KeepAliveServer::Connection {
  explicit Connection(int fd) : fd(fd) {}
  ~Connection() { close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int fd;
  std::string in;  // received bytes not yet answered
  // Answers not yet sent: `answers` whole ones, the first of them sent up to
  // `sent`. Every answer is the same, so none is copied.
  size_t answers = 0;
  size_t sent = 0;
  // Must mirror the mask registered in the epoll set, because Flush skips epoll_ctl when the
  // wanted mask equals this one.
  uint32_t events = EPOLLIN;  // what the epoll set waits for on fd
};

Result<std::unique_ptr<KeepAliveServer>> KeepAliveServer::Start(std::string_view body) {
  OwnedFd listen_fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listen_fd.get() < 0) return Error::FromErrno(errno, "socket");
  const int on = 1;
  setsockopt(listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t address_length = sizeof address;
  // The port is still zero here, so the kernel picks a free one; getsockname below reads it back
  // into `address`.
  if (bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Error::FromErrno(errno, "bind");
  }
  if (listen(listen_fd.get(), SOMAXCONN) != 0) return Error::FromErrno(errno, "listen");
  if (getsockname(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
    return Error::FromErrno(errno, "getsockname");
  }
  OwnedFd wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake_fd.get() < 0) return Error::FromErrno(errno, "eventfd");
  OwnedFd epoll_fd(epoll_create1(EPOLL_CLOEXEC));
  if (epoll_fd.get() < 0) return Error::FromErrno(errno, "epoll_create1");
  if (!Watch(epoll_fd.get(), EPOLL_CTL_ADD, listen_fd.get(), EPOLLIN) ||
      !Watch(epoll_fd.get(), EPOLL_CTL_ADD, wake_fd.get(), EPOLLIN)) {
    return Error::FromErrno(errno, "epoll_ctl");
  }

  std::string answer = StrCat("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ", body.size(),
                              "\r\nConnection: keep-alive\r\n\r\n", body);
  const int port = ntohs(address.sin_port);
  // From here the server's destructor closes the three descriptors. If the thread fails to start,
  // Stop finds nothing to join and the destructor still closes them.
  std::unique_ptr<KeepAliveServer> server(
      new KeepAliveServer(std::move(answer), listen_fd.Release(), wake_fd.Release(), epoll_fd.Release(), port));
  try {
    server->loop_ = std::thread([s = server.get()] { s->Loop(); });
  } catch (const std::system_error& e) {
    return Error::New(StrCat("starting the server's thread: ", e.what()));
  }
  return server;
}

KeepAliveServer::KeepAliveServer(std::string answer, int listen_fd, int wake_fd, int epoll_fd, int port)
    : answer_(std::move(answer)), listen_fd_(listen_fd), wake_fd_(wake_fd), epoll_fd_(epoll_fd), port_(port) {}

KeepAliveServer::~KeepAliveServer() {
  // The loop's thread uses all three descriptors, so it has to be joined before they are closed.
  Stop();
  close(epoll_fd_);
  close(wake_fd_);
  close(listen_fd_);
}

void KeepAliveServer::Stop() {
  if (!loop_.joinable()) return;
  const uint64_t one = 1;
  // The eventfd stays readable once written, so the loop sees the wake even if it is busy with
  // other events at this moment.
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  loop_.join();
}

std::string KeepAliveServer::Url() const { return StrCat("http://127.0.0.1:", port_); }

void KeepAliveServer::Loop() {
  // Declared outside the try block so that an allocation failure still
  // closes every connection (by the map's destruction) before the thread ends.
  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  try {
    // The set is level-triggered, so descriptors that do not fit in one batch of 64 are reported
    // by a later wait.
    epoll_event events[64];
    for (;;) {
      const int ready = epoll_wait(epoll_fd_, events, std::size(events), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < ready; ++i) {
        const int fd = events[i].data.fd;
        // Ends the loop at once: the rest of the batch is skipped, and destroying the map drops
        // answers not yet sent.
        if (fd == wake_fd_) return;
        if (fd == listen_fd_) {
          for (;;) {
            const int accepted = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (accepted < 0) {
              if (errno == EINTR || errno == ECONNABORTED) continue;
              break;  // EAGAIN: all taken; anything else: retried on the next wake
            }
            auto c = std::make_unique<Connection>(accepted);
            const int on = 1;
            // Sends small answers immediately instead of holding them back to be merged with later
            // data.
            setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (!Watch(epoll_fd_, EPOLL_CTL_ADD, accepted, c->events)) continue;  // c closes it
            connections_.fetch_add(1, std::memory_order_relaxed);
            connections.emplace(accepted, std::move(c));
          }
          continue;
        }
        auto it = connections.find(fd);
        if (it == connections.end()) continue;
        const uint32_t what = events[i].events;
        // A hang-up counts as readable so that read() can report the end of the stream. EPOLLOUT
        // alone skips reading and only resumes sending.
        if ((what & EPOLLERR) != 0 || !Serve(*it->second, (what & (EPOLLIN | EPOLLHUP)) != 0)) {
          connections.erase(it);  // closing the descriptor also leaves the epoll set
        }
      }
    }
  } catch (...) {
    // Out of memory: stop serving; the connections close as the map goes.
  }
}

std::string KeepAliveServer::LastRequest() const {
  MutexLock lock(last_request_mu_);
  return last_request_;
}

bool KeepAliveServer::Serve(Connection& c, bool readable) {
  bool peer_closed = false;
  // epoll reports EPOLLHUP even when it was not asked for, so the mask is checked too; otherwise a
  // connection paused for its backlog would be read.
  if (readable && (c.events & EPOLLIN) != 0) {
    char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = read(c.fd, buffer, sizeof buffer);
      if (n > 0) {
        c.in.append(buffer, static_cast<size_t>(n));
        // A short read is taken as having drained the socket. Bytes arriving later raise another
        // event, which saves a read() that would mostly return EAGAIN.
        if (static_cast<size_t>(n) < sizeof buffer) break;
        continue;  // a full buffer: there may be more
      }
      if (n == 0) {
        // Requests received before the close are still answered below, but only as far as one
        // Flush gets; then the connection is dropped.
        peer_closed = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    // Answer every complete request, pipelined ones in order.
    size_t consumed = 0;
    // Requests are stepped over by offset and erased together afterwards, so the buffer is shifted
    // once however many were pipelined. An incomplete tail stays in `in` for the next read.
    for (;;) {
      size_t length = 0;
      const Framing framing = FrameRequest(std::string_view(c.in).substr(consumed), length);
      if (framing == Framing::kUnsupported) return false;
      if (framing == Framing::kIncomplete) break;
      if (keep_requests_.load(std::memory_order_relaxed)) {
        MutexLock lock(last_request_mu_);
        last_request_.assign(c.in, consumed, length);
      }
      consumed += length;
      ++c.answers;
      // Counts the answer when it is queued, possibly before its bytes are sent.
      requests_.fetch_add(1, std::memory_order_relaxed);
    }
    c.in.erase(0, consumed);
  }
  if (!Flush(c)) return false;
  return !peer_closed;
}

bool KeepAliveServer::Flush(Connection& c) {
  while (c.answers > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = send(c.fd, answer_.data() + c.sent, answer_.size() - c.sent, MSG_NOSIGNAL);
    if (n >= 0) {
      c.sent += static_cast<size_t>(n);
      if (c.sent == answer_.size()) {
        --c.answers;
        c.sent = 0;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  // `sent` is zero whenever `answers` is, so this cannot wrap. Three answers of 1000 bytes with
  // 400 sent leave 2600 pending.
  const size_t pending = c.answers * answer_.size() - c.sent;
  // Those 2600 bytes ask for both events, 1 MiB or more for EPOLLOUT only, and nothing pending for
  // EPOLLIN only. Asking for EPOLLOUT with nothing to send would wake the loop continually.
  const uint32_t wanted = (pending < kMaxPendingBytes ? EPOLLIN : 0u) | (pending > 0 ? EPOLLOUT : 0u);
  if (wanted != c.events) {
    if (!Watch(epoll_fd_, EPOLL_CTL_MOD, c.fd, wanted)) return false;
    c.events = wanted;
  }
  return true;
}

double KeepAliveServer::CpuMicros() const {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(const_cast<std::thread&>(loop_).native_handle(), &clock) != 0 ||
      clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace quarnix
