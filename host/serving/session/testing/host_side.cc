/*
 * Encodes and decodes session frames by hand and drives the host's end of a connection with them.
 * HostEnd works frame by frame on its caller's thread. StreamBridge accepts local connections,
 * announces each as a stream with SYN, and gives it a pump thread that turns local bytes into data
 * frames as far as the send window allows; one receiver routes incoming frames by stream id and
 * refills windows. The stream map, windows and closed flags are shared under mu_; where both locks
 * are held, mu_ is taken before write_mu_.
 */
#include "host/serving/session/testing/host_side.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace quarnix::session::hostside {
namespace {

using namespace std::chrono_literals;

// How often the bridge's threads look at whether they should stop.
constexpr int kPollMillis = 100;

// Most significant byte first: 00 04 00 00 gives 0, 4, 1024, then 262144. The cast keeps a byte of
// 0x80 or more from being sign-extended where char is signed.
uint32_t Be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

Frame DecodeHeader(const std::string& head) {
  Frame f;
  f.version = static_cast<uint8_t>(head[0]);
  f.type = static_cast<uint8_t>(head[1]);
  f.flags = static_cast<uint16_t>(static_cast<uint8_t>(head[2]) << 8 | static_cast<uint8_t>(head[3]));
  f.stream = Be32(head, 4);
  f.length = Be32(head, 8);
  return f;
}

void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads exactly `n` bytes, waiting in short steps while `*stop` is false.
bool ReadUntilStopped(int fd, char* out, size_t n, const std::atomic<bool>& stop) {
  size_t done = 0;
  while (done < n) {
    // Checked before each poll, so a stop is noticed within about kPollMillis even when no byte
    // comes. With `n` at 0 the loop is skipped and the result is true, as an empty data frame
    // needs.
    if (stop.load()) return false;
    if (!WaitReadable(fd, std::chrono::milliseconds(kPollMillis))) continue;
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// `length` is written as it stands, not taken from the payload, so a frame in which the two
// disagree goes out that way. Window(1, kSyn) becomes 00 01 00 01, 00 00 00 01, 00 00 00 00.
std::string Bytes(const Frame& f) {
  std::string out;
  out.push_back(static_cast<char>(f.version));
  out.push_back(static_cast<char>(f.type));
  out.push_back(static_cast<char>(f.flags >> 8));
  out.push_back(static_cast<char>(f.flags & 0xff));
  for (uint32_t v : {f.stream, f.length}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return out + f.payload;
}

Frame Data(uint32_t stream, std::string payload, uint16_t flags) {
  // Braced initializers are evaluated left to right, so size() is read before the payload is moved
  // from.
  return Frame{0, kData, flags, stream, static_cast<uint32_t>(payload.size()), std::move(payload)};
}
Frame Window(uint32_t stream, uint16_t flags, uint32_t increment) {
  return Frame{0, kWindowUpdate, flags, stream, increment, ""};
}
Frame Ping(uint16_t flags, uint32_t value) { return Frame{0, kPing, flags, 0, value, ""}; }
Frame GoAway(uint32_t reason) { return Frame{0, kGoAway, 0, 0, reason, ""}; }

// poll also reports hang-ups and errors as ready, so true does not promise data. False covers a
// failed or interrupted poll as well as a timeout.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::optional<std::string> ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !WaitReadable(fd, left)) return std::nullopt;
    char buf[65536];
    // Asks for no more than is missing, so the start of the next frame stays in the socket.
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// ---------------------------------------------------------------------------

HostEnd::HostEnd(int fd) : fd_(fd) {}
HostEnd::~HostEnd() {
  if (fd_ >= 0) ::close(fd_);
}

void HostEnd::Send(const std::vector<Frame>& frames) {
  std::string bytes;
  for (const Frame& f : frames) bytes += Bytes(f);
  SendRaw(bytes);
}

void HostEnd::SendRaw(const std::string& bytes) { SendAll(fd_, bytes); }

std::optional<Frame> HostEnd::Next(std::chrono::milliseconds timeout) {
  std::optional<std::string> head = ReadExactly(fd_, 12, timeout);
  if (!head) return std::nullopt;
  Frame f = DecodeHeader(*head);
  // Only a data frame has bytes after its header. In a window update, ping or go-away `length` is
  // a plain value, and reading that many bytes would swallow the frames that follow.
  if (f.type == kData && f.length > 0) {
    std::optional<std::string> payload = ReadExactly(fd_, f.length, timeout);
    if (!payload) return std::nullopt;
    f.payload = std::move(*payload);
  }
  return f;
}

std::vector<Frame> HostEnd::UntilPong(uint32_t value, bool* answered) {
  Send({Ping(kSyn, value)});
  std::vector<Frame> before;
  if (answered != nullptr) *answered = false;
  while (std::optional<Frame> f = Next()) {
    if (f->type == kPing && f->flags == kAck && f->length == value) {
      if (answered != nullptr) *answered = true;
      return before;
    }
    before.push_back(*f);
  }
  return before;
}

std::optional<std::vector<Frame>> HostEnd::UntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<Frame> frames;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !WaitReadable(fd_, left)) return std::nullopt;
    char probe;
    // Next() returns nullopt for a timeout and for the end alike, so a one-byte peek detects the
    // end first without consuming anything. 0 is an orderly close; an error such as a reset also
    // counts as closed.
    const ssize_t n = ::recv(fd_, &probe, 1, MSG_PEEK);
    if (n == 0 || (n < 0 && errno != EINTR)) return frames;
    std::optional<Frame> f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1ms))));
    if (!f) return frames;  // the end came within a frame
    frames.push_back(std::move(*f));
  }
}

void HostEnd::CloseHostSide() { ::shutdown(fd_, SHUT_RDWR); }

int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<StreamBridge>> StreamBridge::Start(int conn, std::string local_path) {
  // `conn` belongs to this call from the start: both failure paths close it, so the caller must
  // not.
  sockaddr_un addr{};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (local_path.size() >= sizeof addr.sun_path || fd < 0) {
    if (fd >= 0) ::close(fd);
    ::close(conn);
    return Error::New(StrCat("cannot listen on ", local_path));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, local_path.c_str(), local_path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    Error e = Error::FromErrno(errno, StrCat("listen on ", local_path));
    ::close(fd);
    ::close(conn);
    return e;
  }
  std::unique_ptr<StreamBridge> bridge(new StreamBridge(conn, fd, std::move(local_path)));
  bridge->receiver_ = std::thread([b = bridge.get()] { b->ReceiveLoop(); });
  bridge->acceptor_ = std::thread([b = bridge.get()] { b->AcceptLoop(); });
  return bridge;
}

StreamBridge::StreamBridge(int conn, int listen_fd, std::string local_path)
    : conn_(conn), listen_fd_(listen_fd), local_path_(std::move(local_path)) {}

StreamBridge::~StreamBridge() {
  stopping_ = true;
  ::shutdown(conn_, SHUT_RDWR);
  // Once the acceptor is gone no stream can be added, and once the receiver is gone nobody looks
  // one up, so the map taken below is final.
  acceptor_.join();
  receiver_.join();
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    MutexLock lock(mu_);
    streams.swap(streams_);
    for (auto& [id, stream] : streams) {
      stream->closed = true;
      ::shutdown(stream->local, SHUT_RDWR);
    }
  }
  window_.notify_all();
  for (auto& [id, stream] : streams) {
    // Joined without mu_, which the pumps lock themselves. The socket is closed only afterwards,
    // so a pump cannot touch a descriptor number that has been reused.
    stream->pump.join();
    ::close(stream->local);
  }
  ::close(conn_);
  ::close(listen_fd_);
  ::unlink(local_path_.c_str());
}

void StreamBridge::Write(const std::string& bytes) {
  MutexLock lock(write_mu_);
  SendAll(conn_, bytes);
}

std::shared_ptr<StreamBridge::Stream> StreamBridge::Find(uint32_t id) {
  MutexLock lock(mu_);
  auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second;
}

void StreamBridge::AcceptLoop() {
  while (!stopping_.load()) {
    if (!WaitReadable(listen_fd_, std::chrono::milliseconds(kPollMillis))) continue;
    const int local = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (local < 0) continue;
    MutexLock lock(mu_);
    // ReceiveLoop sets ended_ before it locks mu_ for its last sweep. A new connection therefore
    // either sees the flag here and is closed, or is in streams_ in time for the sweep.
    if (ended_.load()) {
      ::close(local);
      continue;
    }
    auto stream = std::make_shared<Stream>();
    stream->id = next_id_;
    next_id_ += 2;
    stream->local = local;
    streams_[stream->id] = stream;
    ++streams_opened_;
    // The SYN goes out before the pump starts, so it precedes the stream's first data frame.
    Write(Bytes(Window(stream->id, kSyn)));
    stream->pump = std::thread([this, s = stream.get()] { PumpLoop(s); });
  }
}

void StreamBridge::PumpLoop(Stream* stream) {
  std::vector<char> buffer(64 * 1024);
  while (true) {
    size_t want = 0;
    {
      MutexLock lock(mu_);
      window_.wait_for(lock, std::chrono::milliseconds(kPollMillis),
                       [&] { return stream->closed || stopping_.load() || stream->send_window > 0; });
      if (stream->closed || stopping_.load()) return;
      // Reading no more than the window leaves unsendable bytes in the local socket, which holds
      // back its writer. With the initial 262144 and full reads of 65536, the fourth read uses the
      // window up and the pump waits for an update.
      want = static_cast<size_t>(std::min<uint64_t>(stream->send_window, buffer.size()));
    }
    if (want == 0 || !WaitReadable(stream->local, std::chrono::milliseconds(kPollMillis))) continue;
    const ssize_t got = ::read(stream->local, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The local side is done: the stream's sending half ends.
      Write(Bytes(Window(stream->id, kFin)));
      return;
    }
    {
      MutexLock lock(mu_);
      // Cannot go below zero: only this thread subtracts, and the receiver only adds.
      stream->send_window -= static_cast<uint64_t>(got);
    }
    Write(Bytes(Data(stream->id, std::string(buffer.data(), static_cast<size_t>(got)))));
  }
}

void StreamBridge::ReceiveLoop() {
  std::string head(12, '\0');
  std::string payload;
  while (ReadUntilStopped(conn_, head.data(), head.size(), stopping_)) {
    const Frame f = DecodeHeader(head);
    if (f.type == kData) {
      // The payload is read even when the stream turns out to be unknown; otherwise the next
      // header would be taken from the middle of it.
      payload.resize(f.length);
      if (!ReadUntilStopped(conn_, payload.data(), payload.size(), stopping_)) break;
    }
    if (f.type == kPing) {
      if ((f.flags & kSyn) != 0) Write(Bytes(Ping(kAck, f.length)));
      continue;
    }
    if (f.type == kGoAway) break;
    std::shared_ptr<Stream> stream = Find(f.stream);
    if (stream == nullptr) continue;
    if (f.type == kData && !payload.empty()) {
      SendAll(stream->local, payload);
      // The bytes are passed on: the process may send as many again.
      Write(Bytes(Window(f.stream, 0, f.length)));
    }
    if (f.type == kWindowUpdate) {
      MutexLock lock(mu_);
      stream->send_window += f.length;
    }
    // Comes after the payload is delivered, so data and FIN in one frame both take effect. Only
    // this direction ends; the local side can still send.
    if ((f.flags & kFin) != 0) ::shutdown(stream->local, SHUT_WR);
    if ((f.flags & kRst) != 0) {
      MutexLock lock(mu_);
      stream->closed = true;
      ::shutdown(stream->local, SHUT_RDWR);
    }
    window_.notify_all();
  }
  // The session has ended: so has every stream.
  ended_ = true;
  MutexLock lock(mu_);
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    ::shutdown(stream->local, SHUT_RDWR);
  }
  window_.notify_all();
}

}  // namespace quarnix::session::hostside
