// The host's side of a multiplexed session, written independently of
// frame.h and session.h so that it checks them rather than repeats them:
//
//   - Frame and its makers, with the bytes of a frame spelled out here;
//   - HostEnd: the host's end of the connection, frame by frame, for tests
//     that say exactly what goes on the wire;
//   - StreamBridge: a small multiplexer of the host's kind, for tests and the
//     developer's host driver. Every connection made to its local unix
//     socket becomes a stream that it opens in the session (a window update
//     with SYN), so that an ordinary RPC channel, with or without TLS, runs
//     inside a stream.
//
// Every wait is bounded. Thread-safety: HostEnd is driven by one thread;
// StreamBridge runs its own threads and its methods may be called from any.
#ifndef QUARNIX_HOST_SERVING_SESSION_TESTING_HOST_SIDE_H_
#define QUARNIX_HOST_SERVING_SESSION_TESTING_HOST_SIDE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace quarnix::session::hostside {

enum : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

struct Frame {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
  std::string payload;
};

// The frame's header (big-endian) and payload.
std::string Bytes(const Frame& f);

Frame Data(uint32_t stream, std::string payload, uint16_t flags = 0);
Frame Window(uint32_t stream, uint16_t flags, uint32_t increment = 0);
Frame Ping(uint16_t flags, uint32_t value);
Frame GoAway(uint32_t reason);

// Whether `fd` is readable (or at its end) within `timeout`.
bool WaitReadable(int fd, std::chrono::milliseconds timeout);
// Reads exactly `n` bytes from `fd` within `timeout`; nullopt on a timeout,
// an error or the end.
std::optional<std::string> ReadExactly(int fd, size_t n, std::chrono::milliseconds timeout);

// The host's end of a session's connection.
class HostEnd {
 public:
  explicit HostEnd(int fd);  // owns fd
  ~HostEnd();

  HostEnd(const HostEnd&) = delete;
  HostEnd& operator=(const HostEnd&) = delete;

  int fd() const { return fd_; }

  void Send(const std::vector<Frame>& frames);
  void SendRaw(const std::string& bytes);

  // The next frame the session sends, with its payload; nullopt when none
  // came within `timeout` or the connection ended.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends a ping with `value` and returns the frames up to its answer:
  // everything the session meant to send before it saw that ping.
  // `answered`, when given, says whether the answer came.
  std::vector<Frame> UntilPong(uint32_t value, bool* answered = nullptr);

  // Reads until the session closes the connection; the frames read, or
  // nullopt when it stayed open for `timeout`.
  std::optional<std::vector<Frame>> UntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Closes the host's side both ways.
  void CloseHostSide();

 private:
  int fd_;
};

// A connection to the unix socket at `path`; -1 on failure.
int ConnectUnix(const std::string& path);

class StreamBridge {
 public:
  // Takes over `conn`, a connection to a process in the multiplexed mode,
  // and listens on a new unix socket at `local_path`.
  static Result<std::unique_ptr<StreamBridge>> Start(int conn, std::string local_path);
  // Closes the session and every stream, then joins the threads.
  ~StreamBridge();

  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;

  // Where RPC channels connect: "unix:" and this.
  const std::string& local_path() const { return local_path_; }
  // Streams opened so far.
  int streams_opened() const { return streams_opened_.load(); }
  // Whether the process has ended the session (go-away or the connection's end).
  bool ended() const { return ended_.load(); }

 private:
  struct Stream {
    uint32_t id = 0;
    int local = -1;  // the bridge's end of the local connection
    uint64_t send_window = 256 * 1024;
    bool closed = false;  // reset, or the session ended
    std::thread pump;
  };

  StreamBridge(int conn, int listen_fd, std::string local_path);
  void AcceptLoop();
  void ReceiveLoop();
  void PumpLoop(Stream* stream);
  void Write(const std::string& bytes);
  std::shared_ptr<Stream> Find(uint32_t id);

  const int conn_;
  const int listen_fd_;
  const std::string local_path_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> streams_opened_{0};

  Mutex write_mu_;  // one frame at a time on the connection
  Mutex mu_;
  CondVar window_;  // a send window grew, or a stream closed
  std::map<uint32_t, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  uint32_t next_id_ GUARDED_BY(mu_) = 1;

  std::thread acceptor_;
  std::thread receiver_;
};

}  // namespace quarnix::session::hostside

#endif  // QUARNIX_HOST_SERVING_SESSION_TESTING_HOST_SIDE_H_
