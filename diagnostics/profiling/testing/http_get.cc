/*
 * Sends one GET over a fresh loopback connection and gathers the answer until the server closes
 * it, then splits off the head, reads the status and undoes chunked coding. The read loop waits
 * with poll and reads without blocking, so one deadline governs it. TakenPort separately holds a
 * listening socket for its lifetime to keep a port occupied.
 */
#include "diagnostics/profiling/testing/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace quarnix::profiling::testing {

namespace {

// Decodes a chunked body; nullopt when malformed.
std::optional<std::string> Unchunk(std::string_view data) {
  std::string body;
  for (;;) {
    const size_t line_end = data.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    const size_t size = std::stoul(std::string(data.substr(0, line_end)), nullptr, 16);
    data.remove_prefix(line_end + 2);
    if (size == 0) return body;
    // The chunk's data is followed by its own CRLF, hence the extra 2. For
    // "5\r\nhello\r\n0\r\n\r\n" the first round takes hello and drops 7 bytes, and the next reads
    // size 0 and ends.
    if (data.size() < size + 2) return std::nullopt;
    body.append(data.substr(0, size));
    data.remove_prefix(size + 2);
  }
}

}  // namespace

Result<HttpAnswer> HttpGet(int port, std::string_view target, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::FromErrno(errno, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Error::FromErrno(error, "connect");
  }
  const std::string request = StrCat("GET ", target, " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return Error::New("send failed");
  }
  std::string answer;
  for (;;) {
    // Recomputed each round, so an answer trickling in cannot extend the limit. Less than a
    // millisecond left rounds down to 0 and counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return Error::New("no complete answer in time");
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[65536];
    // After an interrupted poll there may be nothing to read; MSG_DONTWAIT then gives EAGAIN and
    // the loop goes round instead of blocking.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head_end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return Error::New("not an HTTP answer");
  HttpAnswer result;
  // The prefix "HTTP/1.1 " is 9 characters long, so the three status digits start at index 9.
  result.status = std::stoi(answer.substr(9, 3));
  const std::string head = answer.substr(0, head_end);
  std::string body = answer.substr(head_end + 4);
  if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::optional<std::string> unchunked = Unchunk(body);
    if (!unchunked) return Error::New("malformed chunked body");
    body = std::move(*unchunked);
  }
  result.body = std::move(body);
  return result;
}

TakenPort::TakenPort() {
  fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int off = 0;
  ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. If a step
  // fails port_ stays 0, and the destructor still closes the socket.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin6_port);
  }
}

TakenPort::~TakenPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quarnix::profiling::testing
