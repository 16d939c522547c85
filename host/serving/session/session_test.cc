// The session against a host played by the test over a socket pair. Frames
// are written and read here byte by byte, independently of frame.h.
#include "host/serving/session/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/testing/thread_count.h"
#include "base/testing/thread_start_fault.h"
#include "diagnostics/testing/log_capture.h"
#include "host/serving/session/testing/host_side.h"

namespace quarnix::session {
namespace {

using namespace std::chrono_literals;

using namespace hostside;  // NOLINT(google-build-using-namespace)

// The host's side of a session over a socket pair.
class FakeHost : public HostEnd {
 public:
  explicit FakeHost(SessionOptions options = {}) : FakeHost(MakePair(), std::move(options)) {}
  ~FakeHost() { session.reset(); }

  // Frames up to the answer of a ping with `value`.
  std::vector<Frame> UntilPong(uint32_t value) {
    bool answered = false;
    std::vector<Frame> before = HostEnd::UntilPong(value, &answered);
    if (!answered) ADD_FAILURE() << "no answer to ping " << value;
    return before;
  }

  // Opens stream `id` and takes it: the RPC side's socket.
  int Open(uint32_t id) {
    Send({Window(id, kSyn)});
    Result<int> fd = session->Accept();
    EXPECT_TRUE(fd.ok()) << fd.error().message();
    std::optional<Frame> ack = Next();
    EXPECT_TRUE(ack && ack->type == kWindowUpdate && ack->flags == kAck && ack->stream == id && ack->length == 0);
    return fd.ok() ? *fd : -1;
  }

  void ShrinkReceiveBuffer() {
    int small = 4096;
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }

  std::unique_ptr<Session> session;

 private:
  static std::array<int, 2> MakePair() {
    std::array<int, 2> pair = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
    return pair;
  }
  // The session gets one end, the host the other.
  FakeHost(std::array<int, 2> pair, SessionOptions options) : HostEnd(pair[1]) {
    options.logger = ServingLogger().Derive({"@module", "multiplex"});
    Result<std::unique_ptr<Session>> started = Session::Start(pair[0], std::move(options));
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (started.ok()) session = std::move(started).value();
  }
};

std::string Text(size_t n, char c = 'x') { return std::string(n, c); }

TEST(Session, StreamOpenedByWindowUpdateOrDataCarriesBytesBothWays) {
  FakeHost host;
  // Opened by a window update, taken by the RPC side: ACK with length 0.
  const int first = host.Open(1);
  ASSERT_GE(first, 0);
  // Opened by a data frame that carries its first bytes.
  host.Send({Data(3, "hello", kSyn)});
  Result<int> second = host.session->Accept();
  ASSERT_TRUE(second.ok());
  std::optional<Frame> ack = host.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, kWindowUpdate);
  EXPECT_EQ(ack->flags, kAck);
  EXPECT_EQ(ack->stream, 3u);
  EXPECT_EQ(ReadExactly(*second, 5, 5s).value_or(""), "hello");

  host.Send({Data(1, "to the server")});
  EXPECT_EQ(ReadExactly(first, 13, 5s).value_or(""), "to the server");
  ASSERT_EQ(::write(first, "to the host", 11), 11);
  std::optional<Frame> data = host.Next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, kData);
  EXPECT_EQ(data->stream, 1u);
  EXPECT_EQ(data->flags, 0);
  EXPECT_EQ(data->payload, "to the host");
  ::close(first);
  ::close(*second);
}

TEST(Session, PingIsAnswered) {
  FakeHost host;
  host.Send({Ping(kSyn, 7)});
  std::optional<Frame> pong = host.Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(Bytes(*pong), Bytes(Frame{0, kPing, kAck, 0, 7, ""}));
}

TEST(Session, StreamsBeyondTheBacklogAreRefused) {
  FakeHost host;
  std::vector<Frame> syns;
  for (uint32_t i = 0; i < 300; ++i) syns.push_back(Window(1 + 2 * i, kSyn));
  host.Send(syns);
  std::vector<uint32_t> reset;
  for (const Frame& f : host.UntilPong(1)) {
    if (f.type == kWindowUpdate && f.flags == kRst) reset.push_back(f.stream);
  }
  ASSERT_EQ(reset.size(), 44u);
  for (size_t i = 0; i < reset.size(); ++i) EXPECT_EQ(reset[i], 1 + 2 * (256 + i));
  EXPECT_EQ(host.session->stats().waiting, 256u);
  EXPECT_EQ(host.session->stats().refused, 44u);
  // Taking one makes room for one more.
  Result<int> taken = host.session->Accept();
  ASSERT_TRUE(taken.ok());
  host.Send({Window(1001, kSyn)});
  for (const Frame& f : host.UntilPong(2)) EXPECT_NE(f.flags, kRst) << f.stream;
  ::close(*taken);
}

// Every condition that ends the session, with the reason and what the host
// hears first.
TEST(Session, ProtocolErrorsEndTheSession) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::string reason;
    bool go_away;  // go-away with reason 1 before the end
  };
  const std::vector<Case> cases = {
      {"version 1", {Frame{1, kPing, kSyn, 0, 1, ""}}, "invalid protocol version", false},
      {"type 4", {Frame{0, 4, 0, 0, 0, ""}}, "invalid msg type", false},
      {"duplicate SYN", {Window(1, kSyn), Window(1, kSyn)}, "duplicate stream initiated", true},
      {"data beyond the window", {Data(1, Text(262'145), kSyn)}, "recv window exceeded", true},
      {"window exceeded in two frames",
       {Data(1, Text(200'000), kSyn), Data(1, Text(62'145))},
       "recv window exceeded",
       true},
      {"FIN twice", {Window(1, kSyn | kFin), Window(1, kFin)}, "unexpected flag", true},
      {"go-away 1 from the host", {GoAway(1)}, "the host sent go-away with reason 1 (protocol error)", false},
      {"go-away 2 from the host", {GoAway(2)}, "the host sent go-away with reason 2 (internal error)", false},
      {"go-away 9 from the host", {GoAway(9)}, "the host sent go-away with reason 9 (unknown reason)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    FakeHost host;
    host.Send(c.frames);
    EXPECT_EQ(host.session->WaitEnd(10s).message(), c.reason);
    std::vector<Frame> heard;
    while (std::optional<Frame> f = host.Next(5s)) heard.push_back(*f);
    const bool heard_go_away = !heard.empty() && heard.back().type == kGoAway && heard.back().length == 1;
    EXPECT_EQ(heard_go_away, c.go_away);
    Result<int> accept = host.session->Accept();
    ASSERT_FALSE(accept.ok());
    EXPECT_EQ(accept.error().message(), c.reason);
    std::optional<LogRecord> line = capture.Find("multiplexed session ended");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level(), "error");
    EXPECT_EQ(line->String("@module"), "multiplex");
    EXPECT_EQ(line->String("error"), c.reason);
  }
}

TEST(Session, HostCloseEndsTheSessionAndItsStreams) {
  FakeHost host;
  const int fd = host.Open(1);
  host.CloseHostSide();
  EXPECT_EQ(host.session->WaitEnd(10s).message(), "connection closed by the host");
  // The stream is closed by force: its socket reads the end.
  ASSERT_TRUE(WaitReadable(fd, 10s));
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
}

TEST(Session, CloseEndsTheSession) {
  FakeHost host;
  const int fd = host.Open(1);
  host.session->Close();
  EXPECT_EQ(host.session->WaitEnd(10s).message(), "session closed");
  EXPECT_EQ(host.session->Accept().error().message(), "session closed");
  ASSERT_TRUE(WaitReadable(fd, 10s));
  char c;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  ::close(fd);
}

// Without a thread for either of its two, a session does not start: the
// other thread, if it ran, is gone, and the host's connection is closed.
TEST(Session, StartsBothThreadsOrNeither) {
  for (const char* refused : {"mux-recv", "mux-send"}) {
    SCOPED_TRACE(refused);
    std::array<int, 2> pair = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
    Result<std::unique_ptr<Session>> started = [&] {
      testing::FailThreadStarts fail(refused);
      return Session::Start(pair[0], SessionOptions{});
    }();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), StrCat("cannot start the multiplexed session: cannot start thread ", refused,
                                                ": Resource temporarily unavailable"));
    EXPECT_EQ(testing::ThreadsNamed("mux-recv"), 0);
    EXPECT_EQ(testing::ThreadsNamed("mux-send"), 0);
    ASSERT_TRUE(WaitReadable(pair[1], 10s));
    char c;
    EXPECT_EQ(::read(pair[1], &c, 1), 0);
    ::close(pair[1]);
  }
}

TEST(Session, GoAwayWithReasonZeroKeepsTheSession) {
  FakeHost host;
  host.Send({GoAway(0)});
  host.UntilPong(3);
  EXPECT_GE(host.Open(1), 0);
}

TEST(Session, DataForUnknownStreamsIsDropped) {
  FakeHost host;
  host.Send({Data(9, Text(300'000)), Window(11, 0, 5)});
  EXPECT_TRUE(host.UntilPong(4).empty());
  EXPECT_EQ(host.session->stats().streams, 0u);
}

// The window is given back in steps of at least half its size, once the
// RPC side has the bytes.
TEST(Session, WindowUpdateAtHalfTheWindow) {
  FakeHost host;
  const int fd = host.Open(1);
  host.Send({Data(1, Text(131'071))});
  ASSERT_TRUE(ReadExactly(fd, 131'071, 10s));
  EXPECT_TRUE(host.UntilPong(1).empty());
  host.Send({Data(1, "y")});
  ASSERT_TRUE(ReadExactly(fd, 1, 10s));
  std::optional<Frame> update = host.Next();
  ASSERT_TRUE(update);
  EXPECT_EQ(Bytes(*update), Bytes(Window(1, 0, 131'072)));
  ::close(fd);
}

TEST(Session, BytesWaitWithinTheWindowUntilTaken) {
  FakeHost host;
  host.Send({Window(1, kSyn), Data(1, Text(262'144))});
  host.UntilPong(1);
  EXPECT_LE(host.session->stats().peak_buffered, kMaxStreamWindow);
  // Nothing was read yet: no window comes back, one more byte is too many.
  host.Send({Data(1, "z")});
  EXPECT_EQ(host.session->WaitEnd(10s).message(), "recv window exceeded");
}

TEST(Session, TakenStreamGetsItsWaitingBytesAndWindow) {
  FakeHost host;
  host.Send({Window(1, kSyn), Data(1, Text(200'000, 'a'), kFin)});
  host.UntilPong(1);
  Result<int> fd = host.session->Accept();
  ASSERT_TRUE(fd.ok());
  std::optional<std::string> got = ReadExactly(*fd, 200'000, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Text(200'000, 'a'));
  // The host's close follows the bytes.
  ASSERT_TRUE(WaitReadable(*fd, 10s));
  char c;
  EXPECT_EQ(::read(*fd, &c, 1), 0);
  std::vector<Frame> frames = host.UntilPong(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Bytes(frames[0]), Bytes(Window(1, kAck)));
  EXPECT_EQ(Bytes(frames[1]), Bytes(Window(1, 0, 200'000)));
  ::close(*fd);
}

TEST(Session, SendingStaysWithinTheHostsWindow) {
  FakeHost host;
  const int fd = host.Open(1);
  const std::string out = Text(300'000, 'o');
  std::thread writer([&] {
    size_t done = 0;
    while (done < out.size()) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) return;
    }
  });
  std::string received;
  while (received.size() < kMaxStreamWindow) {
    std::optional<Frame> f = host.Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, kData);
    received += f->payload;
  }
  EXPECT_EQ(received.size(), kMaxStreamWindow);
  // Nothing more until the host gives window.
  for (const Frame& f : host.UntilPong(1)) EXPECT_NE(f.type, kData);
  host.Send({Window(1, 0, 100'000)});
  while (received.size() < out.size()) {
    std::optional<Frame> f = host.Next();
    ASSERT_TRUE(f);
    received += f->payload;
  }
  EXPECT_EQ(received, out);
  writer.join();
  ::close(fd);
}

TEST(Session, ClosingEitherWay) {
  // The host closes first: the RPC side reads the end; its close then ends
  // the stream.
  {
    FakeHost host;
    const int fd = host.Open(1);
    host.Send({Window(1, kFin)});
    ASSERT_TRUE(WaitReadable(fd, 10s));
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);
    ::close(fd);
    std::optional<Frame> fin = host.Next();
    ASSERT_TRUE(fin);
    EXPECT_EQ(Bytes(*fin), Bytes(Window(1, kFin)));
    host.UntilPong(1);
    EXPECT_EQ(host.session->stats().streams, 0u);
  }
  // The RPC side closes first: FIN to the host, the stream lingers until
  // the host's FIN.
  {
    FakeHost host;
    const int fd = host.Open(1);
    ::close(fd);
    std::optional<Frame> fin = host.Next();
    ASSERT_TRUE(fin);
    EXPECT_EQ(Bytes(*fin), Bytes(Window(1, kFin)));
    EXPECT_EQ(host.session->stats().streams, 1u);
    host.Send({Window(1, kFin)});
    host.UntilPong(1);
    EXPECT_EQ(host.session->stats().streams, 0u);
  }
  // The host resets: the RPC side reads the end at once.
  {
    FakeHost host;
    const int fd = host.Open(1);
    host.Send({Window(1, kRst)});
    ASSERT_TRUE(WaitReadable(fd, 10s));
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);
    EXPECT_EQ(host.session->stats().streams, 0u);
    ::close(fd);
  }
}

TEST(Session, LingeringCloseIsForced) {
  SessionOptions options;
  options.close_linger = 100ms;
  FakeHost host(options);
  const int fd = host.Open(1);
  ::close(fd);
  std::optional<Frame> fin = host.Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->flags, kFin);
  std::optional<Frame> reset = host.Next();
  ASSERT_TRUE(reset);
  EXPECT_EQ(Bytes(*reset), Bytes(Window(1, kRst)));
  EXPECT_EQ(host.session->stats().streams, 0u);
}

TEST(Session, KeepalivePingsAndTheirTimeout) {
  SessionOptions options;
  options.keepalive_interval = 50ms;
  options.write_timeout = 200ms;
  FakeHost host(options);
  std::optional<Frame> ping = host.Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(Bytes(*ping), Bytes(Ping(kSyn, 0)));
  host.Send({Ping(kAck, 0)});
  ping = host.Next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(Bytes(*ping), Bytes(Ping(kSyn, 1)));
  EXPECT_EQ(host.session->WaitEnd(10s).message(), "keepalive timeout");
}

TEST(Session, ConnectionThatTakesNothingEndsTheSession) {
  SessionOptions options;
  options.write_timeout = 200ms;
  FakeHost host(options);
  host.ShrinkReceiveBuffer();
  const int fd = host.Open(1);
  host.Send({Window(1, 0, 1u << 30)});
  const std::string chunk = Text(65536);
  // The host reads nothing: the session's writes stop, then it ends.
  Error end;
  for (int i = 0; i < 200 && end.ok(); ++i) {
    [[maybe_unused]] const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    end = host.session->WaitEnd(50ms);
  }
  EXPECT_EQ(end.message(), "connection write timeout");
  ::close(fd);
}

}  // namespace
}  // namespace quarnix::session
