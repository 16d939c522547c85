// The multiplexed connection mode (PLUGIN_MULTIPLEX_GRPC true): the host's
// one connection carries many streams, each served as an RPC connection.
// The host's side is played here frame by frame (HostEnd) or by a small
// multiplexer that carries RPC channels inside streams (StreamBridge).
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "host/serving/session/testing/host_side.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "tests/e2e/plugin_process.h"

namespace quarnix::e2e {
namespace {

using namespace session::hostside;  // NOLINT(google-build-using-namespace)
namespace health = grpc::health::v1;

// A plugin in the multiplexed mode, its socket in a private TMPDIR.
class Multiplexed {
 public:
  Multiplexed() {
    process = std::make_unique<PluginProcess>(PluginBinary(), std::vector<std::string>{},
                                              HostEnv({"TMPDIR=" + dir.path(), "PLUGIN_MULTIPLEX_GRPC=true"}));
    line = process->HandshakeLine().value_or("");
    const std::vector<std::string> fields = SplitFields(line);
    if (fields.size() >= 4) socket = fields[3];
  }

  // The host's one connection, frame by frame.
  std::unique_ptr<HostEnd> Connect() {
    const int fd = ConnectUnix(socket);
    EXPECT_GE(fd, 0) << socket;
    return fd < 0 ? nullptr : std::make_unique<HostEnd>(fd);
  }

  // The process has ended with status 0 and written the "grpc server"
  // record naming `reason`.
  void ExpectServingEnded(const std::string& reason) {
    EXPECT_EQ(process->ExitCode(), 0) << process->Stderr();
    bool found = false;
    for (const std::string& l : process->StderrLines()) {
      if (l.find(R"("@message":"grpc server")") != std::string::npos) {
        found = true;
        EXPECT_NE(l.find(R"("@level":"error")"), std::string::npos) << l;
        EXPECT_NE(l.find(reason), std::string::npos) << l;
      }
    }
    EXPECT_TRUE(found) << process->Stderr();
  }

  TempDir dir;
  std::unique_ptr<PluginProcess> process;
  std::string line;
  std::string socket;
};

// HTTP/2 bytes an RPC server keeps reading: the client preface, an empty
// SETTINGS frame, then frames of an unknown type (which HTTP/2 skips), in
// all `n` bytes (at least 42).
std::string Http2Filler(size_t n) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += std::string("\0\0\0\x04\0\0\0\0\0", 9);
  while (out.size() < n) {
    const size_t payload = std::min<size_t>(16384, n - out.size() - 9);
    out.push_back(static_cast<char>(payload >> 16));
    out.push_back(static_cast<char>((payload >> 8) & 0xff));
    out.push_back(static_cast<char>(payload & 0xff));
    out += std::string("\xfa\0\0\0\0\0", 6);  // type 0xfa, no flags, stream 0
    out += std::string(payload, 'z');
  }
  return out;
}

TEST(Multiplex, HandshakeThenOnlyTheFirstConnection) {
  Multiplexed p;
  ASSERT_TRUE(p.line.ends_with("|grpc||true")) << p.line << p.process->Stderr();
  std::unique_ptr<HostEnd> host = p.Connect();
  ASSERT_NE(host, nullptr);
  // A ping with SYN and 7 is answered with ACK and 7, exactly.
  host->Send({Ping(kSyn, 7)});
  std::optional<Frame> pong = host->Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(Bytes(*pong), Bytes(Frame{0, kPing, kAck, 0, 7, ""}));
  // The session runs: no later connection is taken.
  const int second = ConnectUnix(p.socket);
  if (second >= 0) {
    EXPECT_FALSE(ReadExactly(second, 1, 2s)) << "a second connection was served";
    ::close(second);
  }
  ASSERT_TRUE(p.process->WaitForStderr(R"("@message":"initial server connection accepted")"));
  const std::string err = p.process->Stderr();
  EXPECT_LT(err.find(R"("@message":"accepting initial connection")"),
            err.find(R"("@message":"initial server connection accepted")"));
  EXPECT_NE(err.find(R"("addr":")" + p.socket + "\""), std::string::npos) << err;
}

TEST(Multiplex, StreamsOpenedByTheHostAreAcceptedOrRefused) {
  Multiplexed p;
  std::unique_ptr<HostEnd> host = p.Connect();
  ASSERT_NE(host, nullptr);
  // A stream opened by a window update with SYN and length 0 is answered by
  // one with ACK and length 0, then the RPC server speaks HTTP/2 in it.
  host->Send({Window(1, kSyn)});
  bool acked = false;
  bool server_spoke = false;
  while (!(acked && server_spoke)) {
    std::optional<Frame> f = host->Next();
    ASSERT_TRUE(f) << "acked " << acked << ", server spoke " << server_spoke;
    if (f->stream != 1) continue;
    if (f->type == kWindowUpdate) {
      EXPECT_FALSE(server_spoke);
      EXPECT_EQ(Bytes(*f), Bytes(Window(1, kAck)));
      acked = true;
    } else if (f->type == kData) {
      EXPECT_TRUE(acked);
      server_spoke = true;
    }
  }

  // 300 SYNs at once: each is answered once, by ACK or by RST, and no more
  // than 256 can be waiting, so the first 256 are never refused.
  std::vector<Frame> syns;
  for (uint32_t i = 0; i < 300; ++i) syns.push_back(Window(3 + 2 * i, kSyn));
  host->Send(syns);
  std::set<uint32_t> answered;
  while (answered.size() < 300) {
    std::optional<Frame> f = host->Next();
    ASSERT_TRUE(f) << answered.size() << " answered";
    if (f->type != kWindowUpdate || (f->flags & (kAck | kRst)) == 0) continue;
    EXPECT_TRUE(answered.insert(f->stream).second) << "answered twice: " << f->stream;
    if (f->flags == kRst) {
      EXPECT_GE(f->stream, 3u + 2 * 256) << "refused among the first 256";
    }
  }
  bool running = false;
  host->UntilPong(9, &running);
  EXPECT_TRUE(running);
}

TEST(Multiplex, WindowUpdateOnceHalfTheWindowIsRead) {
  Multiplexed p;
  std::unique_ptr<HostEnd> host = p.Connect();
  ASSERT_NE(host, nullptr);
  const std::string bytes = Http2Filler(131'072);
  host->Send({Window(1, kSyn), Data(1, bytes.substr(0, 131'071))});
  for (const Frame& f : host->UntilPong(1)) {
    EXPECT_FALSE(f.type == kWindowUpdate && f.stream == 1 && f.length > 0) << f.length;
  }
  host->Send({Data(1, bytes.substr(131'071))});
  std::optional<Frame> update;
  while ((update = host->Next())) {
    if (update->type == kWindowUpdate && update->stream == 1 && update->length > 0) break;
  }
  ASSERT_TRUE(update) << "no window update";
  EXPECT_EQ(Bytes(*update), Bytes(Window(1, 0, 131'072)));
}

TEST(Multiplex, DataBeyondTheWindowEndsTheSessionWithGoAway) {
  Multiplexed p;
  std::unique_ptr<HostEnd> host = p.Connect();
  ASSERT_NE(host, nullptr);
  host->Send({Window(1, kSyn), Data(1, std::string(262'145, 'x'))});
  std::optional<std::vector<Frame>> frames = host->UntilClosed();
  ASSERT_TRUE(frames) << "the session did not end";
  bool go_away = false;
  for (const Frame& f : *frames) go_away = go_away || Bytes(f) == Bytes(GoAway(1));
  EXPECT_TRUE(go_away);
  p.ExpectServingEnded("recv window exceeded");
}

// Every way the session ends makes the process end with status 0, after the
// "grpc server" record.
TEST(Multiplex, EndOfTheSessionEndsTheProcess) {
  struct Case {
    const char* name;
    std::string first_bytes;  // then the host closes; empty: no connection at all
    std::string reason;
  };
  const Case cases[] = {
      {"version 1", Bytes(Frame{1, kPing, kSyn, 0, 1, ""}), "invalid protocol version"},
      {"type 4", Bytes(Frame{0, 4, 0, 0, 0, ""}), "invalid msg type"},
      {"go-away 2", Bytes(GoAway(2)), "go-away with reason 2"},
      {"host closes", Bytes(Ping(kSyn, 1)), "connection closed by the host"},
      {"no connection", "", "timed out waiting for connection to be established"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Multiplexed p;
    ASSERT_FALSE(p.line.empty()) << p.process->Stderr();
    if (c.first_bytes.empty()) {
      p.ExpectServingEnded(c.reason);
      continue;
    }
    std::unique_ptr<HostEnd> host = p.Connect();
    ASSERT_NE(host, nullptr);
    host->SendRaw(c.first_bytes);
    if (c.reason == "connection closed by the host") {
      EXPECT_TRUE(host->Next());  // the pong
      host->CloseHostSide();
    } else {
      std::optional<std::vector<Frame>> frames = host->UntilClosed();
      ASSERT_TRUE(frames) << "the session did not end";
      for (const Frame& f : *frames) EXPECT_NE(f.type, kGoAway) << "nothing is said on a bad header";
    }
    p.ExpectServingEnded(c.reason);
  }
}

TEST(Multiplex, RpcCallsRunInsideStreams) {
  Multiplexed p;
  const int conn = ConnectUnix(p.socket);
  ASSERT_GE(conn, 0);
  Result<std::unique_ptr<StreamBridge>> bridge = StreamBridge::Start(conn, p.dir / "host.sock");
  ASSERT_TRUE(bridge.ok()) << bridge.error().message();
  // Two channels, two streams, calls on both at once.
  std::vector<std::thread> callers;
  std::atomic<int> serving{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      auto stub = health::Health::NewStub(UnixChannel((*bridge)->local_path(), /*own_connection=*/true));
      for (int call = 0; call < 5; ++call) {
        health::HealthCheckRequest req;
        req.set_service("plugin");
        health::HealthCheckResponse resp;
        grpc::Status status = stub->Check(Deadline().get(), req, &resp);
        if (status.ok() && resp.status() == health::HealthCheckResponse::SERVING) ++serving;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(serving.load(), 10);
  EXPECT_EQ((*bridge)->streams_opened(), 2);

  // Shutdown through a stream: serving ends without an error record.
  plugin::Empty empty;
  plugin::GRPCController::NewStub(UnixChannel((*bridge)->local_path(), /*own_connection=*/true))
      ->Shutdown(Deadline().get(), empty, &empty);
  EXPECT_EQ(p.process->ExitCode(), 0) << p.process->Stderr();
  EXPECT_EQ(p.process->Stderr().find(R"("@message":"grpc server")"), std::string::npos) << p.process->Stderr();
}

}  // namespace
}  // namespace quarnix::e2e
