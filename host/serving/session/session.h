// Session: the server role of the multiplexed connection mode. Many byte
// streams opened by the host share its one connection (frames in frame.h);
// each stream the RPC server takes comes out of Accept() as a socket of its
// own, so that the RPC library serves it like any other connection.
//
//   host connection ──► receiver thread ──► stream sockets ──► RPC server
//                   ◄── sending thread  ◄──                ◄──
//
// Two threads run per session, whatever the number of streams:
//   - the receiver ("mux-recv") reads frames, applies them to the streams and
//     passes a data frame's payload straight into the stream's socket; only
//     bytes the socket cannot take yet wait in the stream's buffer, which the
//     receive window bounds (kMaxStreamWindow);
//   - the sending thread ("mux-send") is the only writer of the connection:
//     control frames first (acknowledgements, window updates, ping answers,
//     resets, go-away), then, from one epoll set over every stream socket,
//     one data frame per readable stream within its send window. It also
//     passes waiting bytes on when a stream socket has room again, sends the
//     keepalive pings and forces streams whose close lingers too long.
// A stream costs one socket pair (the RPC server owns one end, the session
// the other) and a buffer only while bytes wait; no thread.
//
// The session ends when the host closes the connection or sends go-away with
// a reason other than 0, on a protocol error (go-away with reason 1 first
// where the protocol says so), on a keepalive timeout, when the connection
// cannot be written for SessionOptions::write_timeout, or on Close(). Every
// stream is then closed by force and Accept() fails with the reason; its
// text is one of the kEnd... constants below, or names the host's go-away
// or the failed read or write. The session writes its own diagnostics (the
// end, refused streams, forced closes) through SessionOptions::logger.
//
// Thread-safety: all methods may be called from any thread. The destructor
// closes the session and joins its threads; no other call may still be in
// progress then (Close() first makes a waiting Accept() return).
#ifndef QUARNIX_HOST_SERVING_SESSION_SESSION_H_
#define QUARNIX_HOST_SERVING_SESSION_SESSION_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "diagnostics/log.h"
#include "host/serving/session/frame.h"

namespace quarnix::session {

// Why a session ended, for the conditions the protocol names.
inline constexpr std::string_view kEndInvalidVersion = "invalid protocol version";
inline constexpr std::string_view kEndInvalidType = "invalid msg type";
inline constexpr std::string_view kEndDuplicateStream = "duplicate stream initiated";
inline constexpr std::string_view kEndWindowExceeded = "recv window exceeded";
inline constexpr std::string_view kEndUnexpectedFlag = "unexpected flag";
inline constexpr std::string_view kEndKeepaliveTimeout = "keepalive timeout";
inline constexpr std::string_view kEndWriteTimeout = "connection write timeout";
inline constexpr std::string_view kEndHostClosed = "connection closed by the host";
inline constexpr std::string_view kEndClosed = "session closed";

// The session's fixed settings; tests shorten the times.
struct SessionOptions {
  // The session's own warnings and errors.
  Logger logger;
  // Streams opened by the host that may wait for Accept(); more are refused.
  size_t accept_backlog = 256;
  // How often a ping checks that the host is still there.
  std::chrono::milliseconds keepalive_interval{30'000};
  // How long a frame may wait to be written, and a ping for its answer.
  std::chrono::milliseconds write_timeout{10'000};
  // How long a stream closed on our side waits for the host's close.
  std::chrono::milliseconds close_linger{5 * 60'000};
};

class Session {
 public:
  // Runs a session over `conn`, a connected stream socket that the session
  // owns from now on (also when starting fails).
  static Result<std::unique_ptr<Session>> Start(int conn, SessionOptions options);
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits for the next stream the host opens, accepts it (a window update
  // with ACK) and returns the caller's end of the stream's socket pair:
  // non-blocking, close-on-exec, owned by the caller. Closing it closes the
  // stream (FIN); the host's close reads as its end. Fails with the reason
  // once the session has ended.
  Result<int> Accept();

  // Ends the session (kEndClosed) unless it has ended already. Returns at
  // once; the threads finish on their own.
  void Close();

  // Waits at most `timeout` for the end; the reason, or ok while running.
  Error WaitEnd(std::chrono::milliseconds timeout);

  // Figures for tests.
  struct Stats {
    size_t streams = 0;        // streams known now
    size_t waiting = 0;        // of them waiting for Accept()
    size_t peak_buffered = 0;  // the most bytes one stream ever held
    uint64_t refused = 0;      // streams refused for a full backlog
  };
  Stats stats() const;

 private:
  struct Stream;

  Session(int conn, int epoll_fd, int wake_fd, SessionOptions options);

  void ReceiveLoop();
  void SendLoop();

  // The methods named ...Locked run under mu_.
  // Applies one frame header; a data frame's payload follows through
  // DeliverLocked, piece by piece as it is read.
  Error HandleHeaderLocked(const FrameHeader& header) REQUIRES(mu_);
  Error OpenStreamLocked(uint32_t id) REQUIRES(mu_);
  // Applies ACK, FIN and RST; sets `stream` to null when it is forgotten.
  Error ApplyFlagsLocked(Stream*& stream, uint16_t flags) REQUIRES(mu_);
  void DeliverLocked(const uint8_t* data, size_t n) REQUIRES(mu_);
  // Passes waiting inbound bytes on to the stream's socket.
  void FlushLocked(Stream* stream) REQUIRES(mu_);
  void MaybeUpdateWindowLocked(Stream* stream) REQUIRES(mu_);
  // Shuts the socket's writing side once the host's close and every byte
  // before it have been passed on.
  void PassEndOfStreamLocked(Stream* stream) REQUIRES(mu_);
  // The RPC side closed the stream; `peer_gone`: it reads no more either.
  void CloseLocallyLocked(Stream* stream, bool peer_gone) REQUIRES(mu_);
  void ForgetLocked(Stream* stream) REQUIRES(mu_);
  // Makes the epoll set watch what the stream needs now.
  void WatchLocked(Stream* stream) REQUIRES(mu_);
  void EnqueueLocked(const FrameHeader& header) REQUIRES(mu_);
  // Moves the queued control frames, encoded, into `out` (emptied first).
  void TakeControlLocked(std::vector<uint8_t>& out) REQUIRES(mu_);
  void WaitForRoomLocked(MutexLock& lock) REQUIRES(mu_);
  void SendGoAwayLocked(uint32_t reason) REQUIRES(mu_);
  void EndLocked(Error reason, std::optional<LogLevel> level) REQUIRES(mu_);
  void RunTimersLocked(std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  int NextTimeoutLocked(std::chrono::steady_clock::time_point now) const REQUIRES(mu_);

  // Writes to the connection, from the sending thread without the lock.
  Error WriteAll(const uint8_t* data, size_t n);
  void Wake();

  const int conn_;
  const SessionOptions options_;
  const int epoll_fd_;
  const int wake_fd_;

  mutable Mutex mu_;
  CondVar accept_ready_;  // backlog_ or ended_ changed
  CondVar control_room_;  // control_ has room, or ended_
  CondVar ended_cv_;
  std::unordered_map<uint32_t, std::unique_ptr<Stream>> streams_ GUARDED_BY(mu_);  // by stream ID
  std::unordered_map<int, Stream*> by_fd_ GUARDED_BY(mu_);                         // taken streams by socket
  std::deque<Stream*> backlog_ GUARDED_BY(mu_);                                    // waiting for Accept()
  bool backlog_full_reported_ GUARDED_BY(mu_) = false;
  std::deque<FrameHeader> control_ GUARDED_BY(mu_);  // for the sending thread
  std::vector<int> closing_fds_ GUARDED_BY(mu_);     // stream sockets for the sending thread to close
  // Streams closed on our side, by the time their close is forced.
  std::deque<std::pair<std::chrono::steady_clock::time_point, uint32_t>> lingering_ GUARDED_BY(mu_);
  // The data frame being received: the bytes still to come and their
  // stream; with no stream (or one gone meanwhile) they are read and dropped.
  uint64_t payload_left_ GUARDED_BY(mu_) = 0;
  std::optional<uint32_t> payload_stream_ GUARDED_BY(mu_);
  bool local_go_away_ GUARDED_BY(mu_) = false;
  uint32_t next_ping_ GUARDED_BY(mu_) = 0;
  uint32_t ping_value_ GUARDED_BY(mu_) = 0;
  bool ping_waiting_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point ping_due_ GUARDED_BY(mu_);       // the next keepalive ping
  std::chrono::steady_clock::time_point ping_deadline_ GUARDED_BY(mu_);  // the waiting ping's answer
  bool ended_ GUARDED_BY(mu_) = false;
  bool write_failed_ GUARDED_BY(mu_) = false;  // the connection takes nothing more
  Error end_reason_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);

  Thread receiver_;
  Thread sender_;
};

}  // namespace quarnix::session

#endif  // QUARNIX_HOST_SERVING_SESSION_SESSION_H_
