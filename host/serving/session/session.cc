#include "host/serving/session/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/strings.h"

namespace quarnix::session {
namespace {

using Clock = std::chrono::steady_clock;

// What one read from the connection takes at most.
constexpr size_t kReadBufferSize = 64 * 1024;
// The largest data frame we send: a whole window.
constexpr size_t kMaxDataFrame = kMaxStreamWindow;
// Control frames waiting for the sending thread beyond which the receiver
// (and Accept) wait for it; the sending thread itself never waits.
constexpr size_t kControlQueueLimit = 1024;
constexpr int kMaxEvents = 64;

std::string_view GoAwayReasonName(uint32_t reason) {
  switch (reason) {
    case kGoAwayNormal: return "normal";
    case kGoAwayProtocolError: return "protocol error";
    case kGoAwayInternalError: return "internal error";
    default: return "unknown reason";
  }
}

int MillisUntil(Clock::time_point now, Clock::time_point when) {
  if (when <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

}  // namespace

// Streams are opened by the host only, so they start in kSynReceived and
// never pass kInit or kSynSent; closed and reset streams are forgotten at
// once. The states are kept whole so that the transitions read as the
// protocol states them.
enum class StreamState {
  kInit,
  kSynSent,
  kSynReceived,
  kEstablished,
  kLocalClose,
  kRemoteClose,
  kClosed,
  kReset,
};

struct Session::Stream {
  explicit Stream(uint32_t stream_id) : id(stream_id) {}

  size_t buffered() const { return waiting.size() - waiting_head; }

  const uint32_t id;
  StreamState state = StreamState::kSynReceived;
  // The session's end of the stream's socket pair, once taken; -1 before
  // and after its close.
  int fd = -1;
  uint32_t events = 0;       // what the sending thread's epoll set watches
  bool sink_closed = false;  // the RPC side reads no more: inbound bytes are dropped
  bool source_done = false;  // the RPC side's close (or a failure) was read
  bool end_passed = false;   // the host's close was passed on to the socket
  uint32_t recv_window = kMaxStreamWindow;
  uint32_t arriving = 0;  // payload of the frame being received, still to come
  uint64_t send_window = kMaxStreamWindow;
  // Inbound bytes the socket could not take yet; never more than the window
  // (kept at most kMaxStreamWindow in capacity) and released when empty.
  std::vector<uint8_t> waiting;
  size_t waiting_head = 0;
  Clock::time_point close_deadline{};  // kLocalClose: when the close is forced
};

Result<std::unique_ptr<Session>> Session::Start(int conn, SessionOptions options) {
  const int flags = ::fcntl(conn, F_GETFL);
  if (flags >= 0) ::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);  // sends say MSG_DONTWAIT themselves
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = wake_fd;
  if (epoll_fd < 0 || wake_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake_event) != 0) {
    Error e = Error::FromErrno(errno, "cannot start the multiplexed session");
    for (int fd : {conn, epoll_fd, wake_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return e;
  }
  std::unique_ptr<Session> session(new Session(conn, epoll_fd, wake_fd, std::move(options)));
  // Both threads or neither: a receiver without its sender is closed at once,
  // and the session's destructor joins it and closes the descriptors.
  Result<Thread> receiver = Thread::Start({"mux-recv"}, [s = session.get()] { s->ReceiveLoop(); });
  if (!receiver.ok()) return Error::Wrapf("cannot start the multiplexed session", receiver.error());
  session->receiver_ = std::move(receiver).value();
  Result<Thread> sender = Thread::Start({"mux-send"}, [s = session.get()] { s->SendLoop(); });
  if (!sender.ok()) {
    session->Close();
    return Error::Wrapf("cannot start the multiplexed session", sender.error());
  }
  session->sender_ = std::move(sender).value();
  return session;
}

Session::Session(int conn, int epoll_fd, int wake_fd, SessionOptions options)
    : conn_(conn), options_(std::move(options)), epoll_fd_(epoll_fd), wake_fd_(wake_fd) {
  ping_due_ = Clock::now() + options_.keepalive_interval;
}

Session::~Session() {
  Close();
  receiver_.Join();
  sender_.Join();
  for (int fd : closing_fds_) ::close(fd);
  ::close(conn_);
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void Session::Close() {
  {
    MutexLock lock(mu_);
    if (ended_) return;
    write_failed_ = true;  // nothing is left to say to the host
    EndLocked(Error::New(std::string(kEndClosed)), std::nullopt);
  }
  // Unblocks both threads at once, whatever they wait for.
  ::shutdown(conn_, SHUT_RDWR);
}

Error Session::WaitEnd(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  ended_cv_.wait_for(lock, timeout, [this]() REQUIRES(mu_) { return ended_; });
  return end_reason_;
}

Session::Stats Session::stats() const {
  MutexLock lock(mu_);
  Stats stats = stats_;
  stats.streams = streams_.size();
  stats.waiting = backlog_.size();
  return stats;
}

Result<int> Session::Accept() {
  MutexLock lock(mu_);
  while (true) {
    accept_ready_.wait(lock, [this]() REQUIRES(mu_) { return ended_ || !backlog_.empty(); });
    WaitForRoomLocked(lock);
    if (ended_) return end_reason_;
    if (backlog_.empty()) continue;
    Stream* stream = backlog_.front();
    backlog_.pop_front();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      Error e = Error::FromErrno(errno, "socketpair");
      options_.logger.Warn("stream refused: no socket for it", {"stream", stream->id, "error", e});
      EnqueueLocked(MakeHeader(FrameType::kWindowUpdate, kFlagRst, stream->id, 0));
      stream->state = StreamState::kReset;
      ForgetLocked(stream);
      continue;
    }
    stream->fd = pair[0];
    by_fd_[stream->fd] = stream;
    if (stream->state == StreamState::kSynReceived) stream->state = StreamState::kEstablished;
    EnqueueLocked(MakeHeader(FrameType::kWindowUpdate, kFlagAck, stream->id, 0));
    // Bytes (and a close) that came before the stream was taken go first.
    FlushLocked(stream);
    WatchLocked(stream);
    return pair[1];
  }
}

// ---------------------------------------------------------------------------
// Receiving.

void Session::ReceiveLoop() {
  std::vector<uint8_t> buffer(kReadBufferSize);
  size_t held = 0;  // bytes of an incomplete header kept at the front
  while (true) {
    const ssize_t n = ::recv(conn_, buffer.data() + held, buffer.size() - held, 0);
    if (n < 0 && errno == EINTR) continue;
    const int read_errno = errno;
    MutexLock lock(mu_);
    if (ended_) return;
    if (n == 0) {
      EndLocked(Error::New(std::string(kEndHostClosed)), LogLevel::kWarn);
      return;
    }
    if (n < 0) {
      EndLocked(Error::FromErrno(read_errno, "read from the host connection"), LogLevel::kError);
      return;
    }
    // Every whole frame of this read is applied under one hold of the lock,
    // so that the RPC server sees a burst of frames as one change.
    const uint8_t* p = buffer.data();
    const uint8_t* const end = p + held + static_cast<size_t>(n);
    while (true) {
      if (payload_left_ > 0) {
        if (p == end) break;
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(payload_left_, end - p));
        DeliverLocked(p, piece);
        p += piece;
        payload_left_ -= piece;
        continue;
      }
      if (static_cast<size_t>(end - p) < kHeaderSize) break;
      WaitForRoomLocked(lock);
      if (ended_) return;
      const FrameHeader header = DecodeHeader(p);
      p += kHeaderSize;
      if (Error e = HandleHeaderLocked(header)) {
        EndLocked(std::move(e), LogLevel::kError);
        return;
      }
    }
    held = static_cast<size_t>(end - p);
    std::memmove(buffer.data(), p, held);
  }
}

Error Session::HandleHeaderLocked(const FrameHeader& header) {
  if (header.version != kProtocolVersion) return Error::New(std::string(kEndInvalidVersion));
  if (header.type > kMaxFrameType) return Error::New(std::string(kEndInvalidType));
  const auto type = static_cast<FrameType>(header.type);
  if (type == FrameType::kPing) {
    if (header.Has(kFlagSyn)) EnqueueLocked(MakeHeader(FrameType::kPing, kFlagAck, 0, header.length));
    if (header.Has(kFlagAck) && ping_waiting_ && header.length == ping_value_) ping_waiting_ = false;
    return Error();
  }
  if (type == FrameType::kGoAway) {
    // A normal go-away: the host takes no new streams from us, and we open none.
    if (header.length == kGoAwayNormal) return Error();
    return Error::New(
        StrCat("the host sent go-away with reason ", header.length, " (", GoAwayReasonName(header.length), ")"));
  }

  if (header.Has(kFlagSyn)) {
    if (Error e = OpenStreamLocked(header.stream_id)) return e;
  }
  auto found = streams_.find(header.stream_id);
  Stream* stream = found == streams_.end() ? nullptr : found->second.get();
  if (stream != nullptr) {
    // A close in a data frame is passed on after its payload.
    if (type == FrameType::kData) stream->arriving = header.length;
    if (Error e = ApplyFlagsLocked(stream, header.flags)) return e;
  }
  if (type == FrameType::kWindowUpdate) {
    if (stream != nullptr) {
      stream->send_window += header.length;
      WatchLocked(stream);
    }
    return Error();
  }
  // A data frame: its payload follows, for this stream or for nobody.
  payload_left_ = header.length;
  payload_stream_.reset();
  if (stream == nullptr) return Error();
  if (header.length > stream->recv_window) {
    SendGoAwayLocked(kGoAwayProtocolError);
    return Error::New(std::string(kEndWindowExceeded));
  }
  stream->recv_window -= header.length;
  payload_stream_ = stream->id;
  return Error();
}

Error Session::OpenStreamLocked(uint32_t id) {
  if (local_go_away_) {
    EnqueueLocked(MakeHeader(FrameType::kWindowUpdate, kFlagRst, id, 0));
    return Error();
  }
  if (streams_.contains(id)) {
    SendGoAwayLocked(kGoAwayProtocolError);
    return Error::New(std::string(kEndDuplicateStream));
  }
  if (backlog_.size() >= options_.accept_backlog) {
    EnqueueLocked(MakeHeader(FrameType::kWindowUpdate, kFlagRst, id, 0));
    ++stats_.refused;
    if (!backlog_full_reported_) {
      options_.logger.Warn("stream refused: too many streams wait to be served",
                           {"stream", id, "waiting", backlog_.size()});
    }
    backlog_full_reported_ = true;
    return Error();
  }
  auto stream = std::make_unique<Stream>(id);
  backlog_.push_back(stream.get());
  streams_.emplace(id, std::move(stream));
  accept_ready_.notify_one();
  return Error();
}

Error Session::ApplyFlagsLocked(Stream*& stream, uint16_t flags) {
  if ((flags & kFlagAck) != 0 && stream->state == StreamState::kSynSent) stream->state = StreamState::kEstablished;
  if ((flags & kFlagFin) != 0) {
    switch (stream->state) {
      case StreamState::kSynSent:
      case StreamState::kSynReceived:
      case StreamState::kEstablished:
        stream->state = StreamState::kRemoteClose;
        PassEndOfStreamLocked(stream);
        break;
      case StreamState::kLocalClose:
        stream->state = StreamState::kClosed;
        ForgetLocked(stream);
        stream = nullptr;
        return Error();
      default: SendGoAwayLocked(kGoAwayProtocolError); return Error::New(std::string(kEndUnexpectedFlag));
    }
  }
  if ((flags & kFlagRst) != 0) {
    stream->state = StreamState::kReset;
    ForgetLocked(stream);
    stream = nullptr;
  }
  return Error();
}

void Session::DeliverLocked(const uint8_t* data, size_t n) {
  if (!payload_stream_.has_value()) return;
  auto found = streams_.find(*payload_stream_);
  if (found == streams_.end()) return;  // gone while its payload came in
  Stream* stream = found->second.get();
  stream->arriving -= static_cast<uint32_t>(n);
  if (!stream->sink_closed) {
    size_t passed = 0;
    if (stream->fd >= 0 && stream->buffered() == 0) {
      const ssize_t sent = ::send(stream->fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        passed = static_cast<size_t>(sent);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        stream->sink_closed = true;
      }
    }
    if (!stream->sink_closed && passed < n) {
      std::vector<uint8_t>& waiting = stream->waiting;
      if (stream->waiting_head > 0) {
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<ptrdiff_t>(stream->waiting_head));
        stream->waiting_head = 0;
      }
      // The window keeps this within kMaxStreamWindow; so does the capacity.
      const size_t need = waiting.size() + (n - passed);
      if (need > waiting.capacity()) {
        waiting.reserve(std::min<size_t>(std::max(need, 2 * waiting.capacity()), kMaxStreamWindow));
      }
      waiting.insert(waiting.end(), data + passed, data + n);
      stats_.peak_buffered = std::max(stats_.peak_buffered, waiting.capacity());
      WatchLocked(stream);
    }
  }
  MaybeUpdateWindowLocked(stream);
  PassEndOfStreamLocked(stream);
}

// ---------------------------------------------------------------------------
// Streams.

void Session::FlushLocked(Stream* stream) {
  while (stream->buffered() > 0 && !stream->sink_closed && stream->fd >= 0) {
    const ssize_t sent = ::send(stream->fd, stream->waiting.data() + stream->waiting_head, stream->buffered(),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) {
      stream->waiting_head += static_cast<size_t>(sent);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      stream->sink_closed = true;
    }
  }
  if (stream->buffered() == 0 || stream->sink_closed) {
    std::vector<uint8_t>().swap(stream->waiting);
    stream->waiting_head = 0;
  }
  WatchLocked(stream);
  MaybeUpdateWindowLocked(stream);
  PassEndOfStreamLocked(stream);
}

void Session::MaybeUpdateWindowLocked(Stream* stream) {
  // Bytes nobody reads are not read: their window is not given back.
  if (stream->sink_closed) return;
  const uint64_t unread = stream->buffered() + stream->arriving;
  const uint32_t increment = static_cast<uint32_t>(kMaxStreamWindow - stream->recv_window - unread);
  if (increment < kMaxStreamWindow / 2) return;
  stream->recv_window += increment;
  EnqueueLocked(MakeHeader(FrameType::kWindowUpdate, 0, stream->id, increment));
}

void Session::PassEndOfStreamLocked(Stream* stream) {
  if (stream->end_passed || stream->fd < 0 || stream->sink_closed) return;
  if (stream->state != StreamState::kRemoteClose) return;
  if (stream->buffered() > 0 || stream->arriving > 0) return;
  ::shutdown(stream->fd, SHUT_WR);
  stream->end_passed = true;
}

void Session::CloseLocallyLocked(Stream* stream, bool peer_gone) {
  stream->source_done = true;
  if (peer_gone) {
    stream->sink_closed = true;
    std::vector<uint8_t>().swap(stream->waiting);
    stream->waiting_head = 0;
  }
  const FrameHeader fin = MakeHeader(FrameType::kWindowUpdate, kFlagFin, stream->id, 0);
  switch (stream->state) {
    case StreamState::kSynSent:
    case StreamState::kSynReceived:
    case StreamState::kEstablished:
      stream->state = StreamState::kLocalClose;
      stream->close_deadline = Clock::now() + options_.close_linger;
      lingering_.emplace_back(stream->close_deadline, stream->id);
      EnqueueLocked(fin);
      break;
    case StreamState::kRemoteClose:
      stream->state = StreamState::kClosed;
      EnqueueLocked(fin);
      ForgetLocked(stream);
      return;
    default: break;
  }
  if (peer_gone && stream->fd >= 0) {
    // Nothing is left to pass either way; only the stream's state waits.
    by_fd_.erase(stream->fd);
    closing_fds_.push_back(stream->fd);
    stream->fd = -1;
    stream->events = 0;
  } else {
    WatchLocked(stream);
  }
}

void Session::ForgetLocked(Stream* stream) {
  if (stream->fd >= 0) {
    by_fd_.erase(stream->fd);
    // Closed by the sending thread, the only one that reads stream sockets
    // outside the lock, so that no descriptor number is reused under it.
    closing_fds_.push_back(stream->fd);
    Wake();
  }
  std::erase(backlog_, stream);
  if (backlog_.size() < options_.accept_backlog) backlog_full_reported_ = false;
  streams_.erase(stream->id);
}

void Session::WatchLocked(Stream* stream) {
  if (stream->fd < 0) return;
  uint32_t want = 0;
  if (!stream->source_done && stream->send_window > 0) want |= EPOLLIN;
  if (stream->buffered() > 0 && !stream->sink_closed) want |= EPOLLOUT;
  if (want == stream->events) return;
  // Level-triggered; a socket that needs nothing leaves the set, so that a
  // hang-up cannot wake the sending thread over and over.
  epoll_event event{};
  event.events = want;
  event.data.fd = stream->fd;
  const int op = stream->events == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  ::epoll_ctl(epoll_fd_, op, stream->fd, &event);
  stream->events = want;
}

// ---------------------------------------------------------------------------
// Sending.

void Session::EnqueueLocked(const FrameHeader& header) {
  const bool was_empty = control_.empty();
  control_.push_back(header);
  if (was_empty) Wake();
}

void Session::TakeControlLocked(std::vector<uint8_t>& out) {
  out.clear();
  for (const FrameHeader& header : control_) {
    const HeaderBytes bytes = EncodeHeader(header);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  control_.clear();
}

void Session::WaitForRoomLocked(MutexLock& lock) {
  if (control_.size() < kControlQueueLimit) return;
  // The sending thread drains the queue, or ends the session when it cannot
  // write for options_.write_timeout.
  control_room_.wait(lock, [this]() REQUIRES(mu_) { return ended_ || control_.size() < kControlQueueLimit; });
}

void Session::SendGoAwayLocked(uint32_t reason) {
  local_go_away_ = true;
  EnqueueLocked(MakeHeader(FrameType::kGoAway, 0, 0, reason));
}

void Session::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Session::EndLocked(Error reason, std::optional<LogLevel> level) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  if (level.has_value()) options_.logger.Log(*level, "multiplexed session ended", {"error", end_reason_});
  accept_ready_.notify_all();
  control_room_.notify_all();
  ended_cv_.notify_all();
  Wake();
}

void Session::RunTimersLocked(Clock::time_point now) {
  if (ping_waiting_ && now >= ping_deadline_) {
    EndLocked(Error::New(std::string(kEndKeepaliveTimeout)), LogLevel::kError);
    return;
  }
  if (!ping_waiting_ && now >= ping_due_) {
    ping_value_ = next_ping_++;
    ping_waiting_ = true;
    ping_deadline_ = now + options_.write_timeout;
    ping_due_ = now + options_.keepalive_interval;
    EnqueueLocked(MakeHeader(FrameType::kPing, kFlagSyn, 0, ping_value_));
  }
  // Every close lingers equally long, so the deadlines come in order.
  while (!lingering_.empty() && lingering_.front().first <= now) {
    const auto [deadline, id] = lingering_.front();
    lingering_.pop_front();
    auto found = streams_.find(id);
    if (found == streams_.end()) continue;
    Stream* stream = found->second.get();
    if (stream->state != StreamState::kLocalClose || stream->close_deadline != deadline) continue;
    options_.logger.Warn("stream closed by force: the host did not close it in time", {"stream", id});
    EnqueueLocked(MakeHeader(FrameType::kWindowUpdate, kFlagRst, id, 0));
    stream->state = StreamState::kReset;
    ForgetLocked(stream);
  }
}

int Session::NextTimeoutLocked(Clock::time_point now) const {
  Clock::time_point next = ping_waiting_ ? ping_deadline_ : ping_due_;
  if (!lingering_.empty()) next = std::min(next, lingering_.front().first);
  return MillisUntil(now, next);
}

Error Session::WriteAll(const uint8_t* data, size_t n) {
  const Clock::time_point deadline = Clock::now() + options_.write_timeout;
  while (n > 0) {
    const ssize_t sent = ::send(conn_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      data += sent;
      n -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error::FromErrno(errno, "write to the host connection");
    }
    pollfd pfd{conn_, POLLOUT, 0};
    const int left = MillisUntil(Clock::now(), deadline);
    if (left == 0 || (::poll(&pfd, 1, left) == 0 && Clock::now() >= deadline)) {
      return Error::New(std::string(kEndWriteTimeout));
    }
  }
  return Error();
}

// Not checked: the lock is held on some paths out of the loop and not on
// others (owns_lock), which the analysis cannot follow.
void Session::SendLoop() NO_THREAD_SAFETY_ANALYSIS {
  // One data frame: its header, then up to a whole window of payload.
  std::vector<uint8_t> frame(kHeaderSize + kMaxDataFrame);
  std::vector<uint8_t> control_bytes;
  struct Readable {
    int fd;
    uint32_t events;
  };
  std::vector<Readable> readable;
  epoll_event events[kMaxEvents];

  MutexLock lock(mu_);
  auto fail = [this, &lock](Error e) NO_THREAD_SAFETY_ANALYSIS {
    if (!lock.owns_lock()) lock.lock();
    write_failed_ = true;
    EndLocked(std::move(e), LogLevel::kError);
  };
  while (!ended_) {
    const int timeout = NextTimeoutLocked(Clock::now());
    lock.unlock();
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
    uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake_fd_, &wakes, sizeof wakes);
    lock.lock();
    if (ended_) break;

    for (int fd : closing_fds_) ::close(fd);
    closing_fds_.clear();
    readable.clear();
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_fd_) continue;
      auto found = by_fd_.find(events[i].data.fd);
      if (found == by_fd_.end()) continue;
      Stream* stream = found->second;
      if ((events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && stream->buffered() > 0) FlushLocked(stream);
      if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && (stream->events & EPOLLIN) != 0) {
        readable.push_back({stream->fd, events[i].events});
      }
    }
    RunTimersLocked(Clock::now());
    if (ended_) break;

    // Control frames first: a stream's ACK goes before its first data.
    TakeControlLocked(control_bytes);
    control_room_.notify_all();
    lock.unlock();
    if (!control_bytes.empty()) {
      if (Error e = WriteAll(control_bytes.data(), control_bytes.size())) {
        fail(std::move(e));
        break;
      }
    }

    // One data frame per readable stream and round, within its window.
    for (const Readable& r : readable) {
      lock.lock();
      auto found = by_fd_.find(r.fd);
      if (ended_ || found == by_fd_.end()) {
        lock.unlock();
        if (ended_) break;
        continue;
      }
      const uint32_t id = found->second->id;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(found->second->send_window, kMaxDataFrame));
      lock.unlock();
      if (want == 0) continue;
      // Only this thread reads and closes stream sockets: r.fd stays ours.
      const ssize_t got = ::recv(r.fd, frame.data() + kHeaderSize, want, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      lock.lock();
      found = by_fd_.find(r.fd);
      if (found == by_fd_.end()) {  // reset meanwhile: its bytes have nowhere to go
        lock.unlock();
        continue;
      }
      Stream* stream = found->second;
      if (got <= 0) {
        // The RPC side closed (or failed); it reads no more when it closed
        // both ways, which a hang-up says.
        CloseLocallyLocked(stream, got < 0 || (r.events & (EPOLLHUP | EPOLLERR)) != 0);
        lock.unlock();
        continue;
      }
      stream->send_window -= static_cast<uint64_t>(got);
      WatchLocked(stream);
      lock.unlock();
      const HeaderBytes header = EncodeHeader(MakeHeader(FrameType::kData, 0, id, static_cast<uint32_t>(got)));
      std::copy(header.begin(), header.end(), frame.begin());
      if (Error e = WriteAll(frame.data(), kHeaderSize + static_cast<size_t>(got))) {
        fail(std::move(e));
        break;
      }
    }
    if (!lock.owns_lock()) lock.lock();
  }

  // The end: say what is left to say, then close everything.
  if (!lock.owns_lock()) lock.lock();
  TakeControlLocked(control_bytes);
  const bool can_write = !write_failed_;
  std::vector<int> fds = std::move(closing_fds_);
  closing_fds_.clear();
  for (const auto& [fd, stream] : by_fd_) fds.push_back(fd);
  by_fd_.clear();
  backlog_.clear();
  streams_.clear();
  lingering_.clear();
  control_room_.notify_all();
  accept_ready_.notify_all();
  lock.unlock();
  // The connection closes next whether or not the last frames get through.
  if (can_write && !control_bytes.empty()) (void)WriteAll(control_bytes.data(), control_bytes.size());
  ::shutdown(conn_, SHUT_RDWR);  // the receiver's read ends
  for (int fd : fds) ::close(fd);
}

}  // namespace quarnix::session
