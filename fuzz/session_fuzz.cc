// Fuzz target: the multiplexed session's frame reader and stream state
// machine, fed whatever bytes a host might send.
//
// The first input byte chooses the RPC side; the rest is written to the
// session's connection, which the host then closes:
//   even: no stream is ever taken. Then the end is predictable, and a model
//         of the protocol here (independent of the session's code) says
//         which reason it must be;
//   odd:  every stream is taken; every other one is closed at once, the rest
//         echo what they read until the end.
// Every run checks that the session ends, that no stream ever held more
// than its window, and that no thread or descriptor outlives the session.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "diagnostics/log.h"
#include "host/serving/session/session.h"

namespace quarnix::session {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "session_fuzz: %s\n", what.c_str());
  std::abort();
}

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The descriptors of the kinds a session makes: sockets, epoll sets and
// event counters. (The sanitizers' symbolizer adds pipes of its own.)
std::string SessionDescriptors() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      char target[256] = {};
      const std::string link = StrCat("/proc/self/fd/", e->d_name);
      if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      const std::string_view t(target);
      if (t.starts_with("socket:") || t.starts_with("anon_inode:")) StrAppend(out, " ", e->d_name, "=", t);
    }
    ::closedir(d);
  }
  return out;
}

uint32_t U32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// How a session whose streams are never taken must end on `input`.
std::string PredictEnd(const uint8_t* input, size_t size) {
  struct ModelStream {
    bool remote_closed = false;
    uint32_t window = 256 * 1024;
  };
  std::map<uint32_t, ModelStream> streams;
  size_t pos = 0;
  while (true) {
    if (size - pos < 12) return std::string(kEndHostClosed);
    const uint8_t* h = input + pos;
    pos += 12;
    const uint8_t version = h[0], type = h[1];
    const uint16_t flags = static_cast<uint16_t>(h[2] << 8 | h[3]);
    const uint32_t id = U32(h + 4), length = U32(h + 8);
    if (version != 0) return std::string(kEndInvalidVersion);
    if (type > 3) return std::string(kEndInvalidType);
    if (type == 2) continue;
    if (type == 3) {
      if (length == 0) continue;
      const char* name = length == 1 ? "protocol error" : length == 2 ? "internal error" : "unknown reason";
      return StrCat("the host sent go-away with reason ", length, " (", name, ")");
    }
    if ((flags & 1) != 0) {
      if (streams.contains(id)) return std::string(kEndDuplicateStream);
      if (streams.size() < 256) streams[id] = ModelStream{};
    }
    auto s = streams.find(id);
    if (s != streams.end() && (flags & 4) != 0) {
      if (s->second.remote_closed) return std::string(kEndUnexpectedFlag);
      s->second.remote_closed = true;
    }
    if (s != streams.end() && (flags & 8) != 0) {
      streams.erase(s);
      s = streams.end();
    }
    if (type == 1) continue;
    if (s != streams.end()) {
      if (length > s->second.window) return std::string(kEndWindowExceeded);
      s->second.window -= length;
    }
    if (size - pos < length) return std::string(kEndHostClosed);
    pos += length;
  }
}

// The RPC side that takes every stream: closes every other one at once and
// keeps the rest until the session ends, echoing what they have read.
void TakeStreams(Session* session, std::vector<int>* kept) {
  bool close_next = false;
  while (true) {
    Result<int> fd = session->Accept();
    if (!fd.ok()) return;
    close_next = !close_next;
    if (close_next) {
      ::close(*fd);
      continue;
    }
    kept->push_back(*fd);
    // Echo what the kept streams have by now; close those the host closed.
    for (int& k : *kept) {
      if (k < 0) continue;
      char buf[4096];
      const ssize_t n = ::read(k, buf, sizeof buf);
      if (n > 0) {
        [[maybe_unused]] const ssize_t w = ::send(k, buf, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
      } else if (n == 0) {
        ::close(k);
        k = -1;
      }
    }
  }
}

// Writes `input` to `host` and reads whatever the session sends, until the
// session closes the connection.
void PlayHost(int host, const uint8_t* input, size_t size) {
  size_t sent = 0;
  bool write_closed = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  char sink[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    if (sent == size && !write_closed) {
      ::shutdown(host, SHUT_WR);
      write_closed = true;
    }
    pollfd p{host, static_cast<short>(POLLIN | (write_closed ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if ((p.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(host, input + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sent = size;  // the session closed on us
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(host, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return;
    }
  }
  Fail("the session did not close the connection within 30 s");
}

}  // namespace
}  // namespace quarnix::session

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnix;
  using namespace quarnix::session;
  if (size == 0) return 0;
  static const int kDevNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const bool take = (data[0] & 1) != 0;
  const uint8_t* input = data + 1;
  const size_t input_size = size - 1;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Fail("socketpair");
  SessionOptions options;
  options.logger = Logger::ForFd(kDevNull, LogLevel::kError);
  Result<std::unique_ptr<Session>> started = Session::Start(pair[0], options);
  if (!started.ok()) Fail(started.error().message());
  std::unique_ptr<Session> s = std::move(started).value();

  std::vector<int> kept;
  std::thread taker;
  if (take) taker = std::thread(TakeStreams, s.get(), &kept);
  PlayHost(pair[1], input, input_size);
  const Error end = s->WaitEnd(std::chrono::seconds(30));
  if (end.ok()) Fail("the session did not end");
  if (!take) {
    const std::string expected = PredictEnd(input, input_size);
    if (end.message() != expected) Fail(StrCat("ended with \"", end.message(), "\", expected \"", expected, "\""));
  }
  if (s->stats().peak_buffered > kMaxStreamWindow) Fail("a stream held more than its window");
  s->Close();
  if (taker.joinable()) taker.join();
  s.reset();
  for (int fd : kept) {
    if (fd >= 0) ::close(fd);
  }
  ::close(pair[1]);
  // What the first run leaves (the process's lazily made descriptors and
  // threads) every later run must leave too.
  static const std::string kDescriptors = SessionDescriptors();
  static const size_t kThreads = CountEntries("/proc/self/task");
  if (const std::string now = SessionDescriptors(); now != kDescriptors) {
    Fail(StrCat("a descriptor outlived the session: before", kDescriptors, ", now", now));
  }
  // A joined thread leaves the task list a moment after join returns.
  size_t threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 200 && threads != kThreads; ++i) {
    std::this_thread::sleep_for(5ms);
    threads = CountEntries("/proc/self/task");
  }
  if (threads != kThreads) {
    Fail(StrCat("a thread outlived the session: ", threads - 2, " threads, ", kThreads - 2, " before"));
  }
  return 0;
}
