/*
 * Exercises the start-up handshake, the server certificate, the sockets, signal watching, the
 * broker, the server stop and the output relay, each apart from the full serving path. Text
 * functions are compared with exact results, while the rest run on real sockets, signals,
 * descriptor limits and in-process RPC servers. Tests share no objects, and the process-wide
 * settings they change, the descriptor limit and the SIGUSR1 action, are put back. Polls and
 * future waits are bounded, so a lost event shows as a failure and not as an endless wait there.
 */
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "host/serving/broker.h"
#include "host/serving/handshake.h"
#include "host/serving/listener.h"
#include "host/serving/multiplex_listener.h"
#include "host/serving/server_cert.h"
#include "host/serving/server_stop.h"
#include "host/serving/signal_watcher.h"
#include "host/serving/stdio_relay.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"

namespace quarnix {
namespace {

TEST(Handshake, Line) {
  // An empty certificate still keeps its place, hence the "|" before the newline. The last field
  // is written only when the flag is set, as in the second line.
  EXPECT_EQ(FormatHandshakeLine({"unix", "/tmp/plugin3914521770", "", false}),
            "1|2|unix|/tmp/plugin3914521770|grpc|\n");
  EXPECT_EQ(FormatHandshakeLine({"unix", "/s/plugin1", "QUJD", true}), "1|2|unix|/s/plugin1|grpc|QUJD|true\n");
}

TEST(Handshake, ProtocolVersions) {
  struct Case {
    std::string list;
    std::vector<long long> versions;
    std::vector<std::string> complaints;
  };
  // Entries between commas are judged one by one: good ones are kept in order, and each bad one
  // adds a complaint that quotes it with escapes. A sign is accepted but a space is not, so
  // "+2,-1, 3" gives 2, -1 and one complaint. An empty list has no entries, whereas "," has two
  // empty ones.
  const Case cases[] = {
      {"", {}, {}},
      {"2", {2}, {}},
      {"1,x,3", {1, 3}, {"server sent invalid plugin version \"x\""}},
      {"+2,-1, 3", {2, -1}, {"server sent invalid plugin version \" 3\""}},
      {",", {}, {"server sent invalid plugin version \"\"", "server sent invalid plugin version \"\""}},
      {"2\n", {}, {"server sent invalid plugin version \"2\\n\""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> complaints;
    EXPECT_EQ(ParseProtocolVersions(c.list, &complaints), c.versions) << c.list;
    EXPECT_EQ(complaints, c.complaints) << c.list;
  }
}

TEST(Handshake, EnvironmentChoices) {
  HandshakeEnv env;
  // The cookie must match exactly, including case, and an unset one is refused.
  EXPECT_FALSE(CookieAccepted(env));
  env.cookie = "Datasource";
  EXPECT_FALSE(CookieAccepted(env));
  env.cookie = "datasource";
  EXPECT_TRUE(CookieAccepted(env));

  // The fields are filled in without clearing earlier ones, so each step shows precedence:
  // socket_dir wins over tmp_dir, which wins over the "/tmp" fallback.
  EXPECT_EQ(SocketDirectory(env), "/tmp");
  env.tmp_dir = "/var/tmp";
  EXPECT_EQ(SocketDirectory(env), "/var/tmp");
  env.socket_dir = "/run/x";
  EXPECT_EQ(SocketDirectory(env), "/run/x");

  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(MultiplexRequested(yes)) << yes;
  // Near misses count as no: mixed case such as "tRUE", a leading space, and numbers other than 1.
  for (const char* no : {"", "0", "f", "false", "yes", "on", "tRUE", " true", "2"}) {
    EXPECT_FALSE(MultiplexRequested(no)) << no;
  }
}

template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;

// Gives null when the bytes do not parse. The result owns its certificate and does not depend on
// `der` afterwards.
X509Ptr ParseDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(ServerCertificate, Properties) {
  // Read before the certificate is made, so that it bounds the start of validity from below.
  const std::time_t before = std::time(nullptr);
  Result<ServerCertificate> made = MakeServerCertificate();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(CheckKeyPair(*made).ok());
  X509Ptr cert = ParseDer(made->cert_der);
  ASSERT_TRUE(cert);

  // ECDSA on P-521, self-signed with its own key.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &group_len), 1);
  EXPECT_STREQ(group, "secp521r1");
  // X509_verify checks the signature alone, with the certificate's own public key; success proves
  // that the matching private key signed it.
  EXPECT_EQ(X509_verify(cert.get(), key), 1);

  // Serial below 2^128.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  // Leading zero bits are not counted, so a random 128-bit serial may well be shorter; only the
  // upper bound is fixed.
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
  EXPECT_EQ(std::string(subject), "/O=Quarnix Plugin/CN=localhost");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  // When a DNS alternative name is present, the host check uses it and not the common name, so
  // this covers the extension.
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);

  // Validity: from 30 s before making to 262,980 hours after it.
  int days = 0, secs = 0;
  // The span comes back as whole days and leftover seconds: 10957 days and 43,230 seconds, which
  // is 262,980 hours plus the 30 seconds of backdating.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(static_cast<long long>(days) * 86400 + secs, 262980LL * 3600 + 30);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr), 0);
  // Validity starts no earlier than before - 30. X509_cmp_time reports equal times as "earlier",
  // so the limit is one second lower to make the result positive.
  std::time_t limit = before - 31;
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert.get()), &limit), 0);

  // CA, key usages and extended key usages in order.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  // The usages come as a bit mask, so equality fails for an extra usage as well as for a missing
  // one.
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT | KU_KEY_CERT_SIGN));
  // The list is decoded into a new object that the caller owns, hence the explicit free below.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_client_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);

  // A second start makes a different certificate.
  Result<ServerCertificate> again = MakeServerCertificate();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->cert_der, made->cert_der);
}

TEST(ServerCertificate, PoolTakesEveryCertificateBlock) {
  Result<ServerCertificate> a = MakeServerCertificate();
  Result<ServerCertificate> b = MakeServerCertificate();
  ASSERT_TRUE(a.ok() && b.ok());
  // Starts at a value the function cannot produce, so that a count left unwritten would show.
  int count = -1;
  const std::string pool =
      CertificatePool("junk before\n" + a->cert_pem + a->key_pem + "text between\n" + b->cert_pem, &count);
  EXPECT_EQ(count, 2);
  // The certificates keep their input order, and the key block and loose text are gone. Exact
  // equality works because both sides were written by the same PEM encoder.
  EXPECT_EQ(pool, a->cert_pem + b->cert_pem);

  EXPECT_EQ(CertificatePool("not a certificate", &count), "");
  EXPECT_EQ(count, 0);
  // This block is well-formed PEM, so it is read, but its three bytes are no certificate; the DER
  // parse is what drops it.
  EXPECT_EQ(CertificatePool("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", &count), "");
  EXPECT_EQ(count, 0);
}

TEST(ServerCertificate, Base64WithoutPadding) {
  EXPECT_EQ(Base64NoPadding(""), "");
  // One, two and three bytes would end in two, one and no "=" signs, so these cases cover each
  // padding length.
  EXPECT_EQ(Base64NoPadding("f"), "Zg");
  EXPECT_EQ(Base64NoPadding("fo"), "Zm8");
  EXPECT_EQ(Base64NoPadding("foo"), "Zm9v");
  // These bytes need both "+" and "/", which shows that the standard alphabet is used and not the
  // URL one.
  EXPECT_EQ(Base64NoPadding(std::string("\xfb\xff", 2)), "+/8");
}

TEST(UnixSocketListener, ReservesAFreshPath) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  Result<std::unique_ptr<UnixSocketListener>> a = UnixSocketListener::Create(dir, "");
  // The trailing slash must make no difference: the parent directory of both addresses is compared
  // with the same `dir` below.
  Result<std::unique_ptr<UnixSocketListener>> b = UnixSocketListener::Create(dir + "/", "");
  ASSERT_TRUE(a.ok() && b.ok());
  for (const auto* l : {a->get(), b->get()}) {
    EXPECT_EQ(l->network(), "unix");
    const std::string name = std::filesystem::path(l->address()).filename().string();
    // At least one digit must follow "plugin", and the upper bound of 16 allows at most ten.
    ASSERT_GT(name.size(), 6u);
    EXPECT_EQ(name.substr(0, 6), "plugin");
    EXPECT_LE(name.size(), 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789", 6), std::string::npos) << name;
    EXPECT_EQ(std::filesystem::path(l->address()).parent_path(), std::filesystem::path(dir));
    EXPECT_FALSE(std::filesystem::exists(l->address()));  // deleted until the server binds it
  }
  EXPECT_NE((*a)->address(), (*b)->address());
}

TEST(UnixSocketListener, Failures) {
  Result<std::unique_ptr<UnixSocketListener>> missing = UnixSocketListener::Create("/nonexistent-dir-q", "");
  ASSERT_FALSE(missing.ok());
  // rfind from position 0 is a "starts with" test; the generated number and the system's reason
  // after it are left open.
  EXPECT_EQ(missing.error().message().rfind("open /nonexistent-dir-q/plugin", 0), 0u) << missing.error().message();

  Result<std::unique_ptr<UnixSocketListener>> bad_group = UnixSocketListener::Create("/tmp", "no-such-group-q");
  ASSERT_FALSE(bad_group.ok());
  EXPECT_EQ(bad_group.error().message(),
            "failed to find gid from \"no-such-group-q\": group: unknown group no-such-group-q");

  // This directory is 125 characters long and can be created, but a Unix socket address on Linux
  // holds only 108 bytes of path, so the failure comes at the bind step.
  const std::string long_dir = "/tmp/" + std::string(120, 'd');
  std::filesystem::create_directories(long_dir);
  Result<std::unique_ptr<UnixSocketListener>> too_long = UnixSocketListener::Create(long_dir, "");
  // Removed before the assertions, so that a failing one leaves no directory behind.
  std::filesystem::remove_all(long_dir);
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.error().message().find(": bind: invalid argument"), std::string::npos);
}

// Without a descriptor to spare for the wake-up by which Close ends its
// wait, the multiplexed listener does not start: it says why and gives the
// listening socket back.
TEST(MultiplexListener, NoDescriptorForItsWakeUpIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' run-time checks take descriptors of their own (a pipe to
  // probe memory), which the limit below would take away from them too.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  // The lowest free descriptor number becomes the limit: no new one fits.
  const int lowest = ::dup(listening);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit none = before;
  // The limit is one more than the highest number allowed. If the lowest free one is 5, a limit of
  // 5 permits 0 to 4, all in use, so the next descriptor is refused. The hard limit stays as it
  // was, which allows the soft one to be raised again.
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  // Only this call runs under the lowered limit; it is restored before the assertions, which may
  // return early.
  Result<std::unique_ptr<MultiplexListener>> made = MultiplexListener::Create(listening, "/sock", ServingLogger());
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message(), "multiplexed connection: eventfd: Too many open files");
  // The failed Create has closed the socket it was given, so asking for its flags fails.
  EXPECT_EQ(::fcntl(listening, F_GETFD), -1);
}

TEST(UnixSocketListener, GroupByIdOrName) {
  Result<gid_t> zero = ResolveSocketGroup("0");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0u);
  Result<gid_t> root = ResolveSocketGroup("root");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, 0u);
  // A negative number is accepted neither as an id nor as a group name.
  EXPECT_FALSE(ResolveSocketGroup("-1").ok());
}

TEST(SignalWatcher, ReportsEachArrival) {
  std::atomic<int> seen{0};
  {
    Result<std::unique_ptr<SignalWatcher>> w = SignalWatcher::Start({SIGUSR1}, [&](int signo) {
      if (signo == SIGUSR1) ++seen;
    });
    ASSERT_TRUE(w.ok());
    // Ordinary signals do not queue, and two raised in quick succession may merge into one. Each
    // is therefore awaited before the next: pass i ends once `seen` reaches i + 1, or after ten
    // seconds.
    for (int i = 0; i < 3; ++i) {
      ::raise(SIGUSR1);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (seen.load() <= i && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  EXPECT_EQ(seen.load(), 3);
  // Read after the scope above has destroyed the watcher, because giving the signal back is part
  // of its end.
  struct sigaction now = {};
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);  // restored
}

TEST(Broker, HoldsKnocksAndMessages) {
  Broker broker;
  broker.Start();
  plugin::ConnInfo knock;
  knock.set_service_id(7);
  knock.mutable_knock()->set_knock(true);
  plugin::ConnInfo plain;
  plain.set_service_id(8);
  broker.Hold(knock);
  broker.Hold(plain);
  EXPECT_EQ(broker.HeldCount(), 2u);
  // Close drops what is held and also refuses what comes later: the count goes from 2 to 0 and
  // stays there after another Hold.
  broker.Close();
  EXPECT_EQ(broker.HeldCount(), 0u);
  broker.Hold(plain);
  EXPECT_EQ(broker.HeldCount(), 0u);
}

// A call that its handler holds until the test lets it go.
class HeldController final : public plugin::GRPCController::CallbackService {
 public:
  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context, const plugin::Empty*,
                                     plugin::Empty*) override {
    // The reactor is returned without Finish, which keeps the call open until Release. It is
    // stored under the lock because the library's thread writes it and the test's thread reads it.
    MutexLock lock(mu_);
    held_ = context->DefaultReactor();
    arrived_.notify_all();
    return held_;
  }
  bool WaitForCall() {
    MutexLock lock(mu_);
    // The predicate also covers a call that arrived before the wait began. False means that none
    // came within 20 seconds.
    return arrived_.wait_for(lock, std::chrono::seconds(20), [this]() REQUIRES(mu_) { return held_ != nullptr; });
  }
  // Needs a held call, so WaitForCall must have returned true first, and may run once, since a
  // reactor is finished only once.
  void Release() {
    MutexLock lock(mu_);
    held_->Finish(grpc::Status::OK);
  }

 private:
  Mutex mu_;
  CondVar arrived_;
  grpc::ServerUnaryReactor* held_ GUARDED_BY(mu_) = nullptr;
};

// A stop whose owner gave up while a call was still busy finishes on its
// own once the call ends, touching nothing of its owner. (Under
// AddressSanitizer a stopping thread that still used its owner's state
// would show as a use of a stack frame that is gone.)
TEST(ServerStop, AStopGivenUpFinishesOnItsOwnOnceTheBusyCallsEnd) {
  HeldController service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port, which is stored in `port` when the server starts;
  // the client channel is built from it afterwards.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub = plugin::GRPCController::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  plugin::Empty request, response;
  std::promise<grpc::Status> answered;
  // The asynchronous form returns at once and leaves this thread free to stop the server while the
  // call is open. The request, response and promise must stay alive until the callback has run.
  stub->async()->Shutdown(&call, &request, &response, [&](grpc::Status s) { answered.set_value(s); });
  ASSERT_TRUE(service.WaitForCall());

  std::shared_future<void> ended;
  {
    ServerStop stop(*server);
    // This copy keeps the shared state reachable after the ServerStop is gone, so the end of the
    // detached thread can still be observed.
    ended = stop.ended();
    // The held call keeps the server from stopping.
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  }
  // The destructor has by now found the stop unfinished and detached its thread. Finishing the
  // call is what lets the server's wait return there.
  service.Release();
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Only the arrival of an answer is checked, not its status, because the shutdown had already
  // cancelled the call.
  EXPECT_EQ(answered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// The relay hands every chunk to exactly one of several open calls.
TEST(StdioRelay, EachChunkGoesToOneCall) {
  Result<std::unique_ptr<StdioRelay>> made = StdioRelay::Create(DefaultLogger());
  ASSERT_TRUE(made.ok());
  StdioRelay& relay = **made;
  // The process id keeps parallel runs of the test from using the same socket path.
  const std::string path = std::filesystem::temp_directory_path() / ("relay-test-" + std::to_string(::getpid()));
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(relay.service());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  relay.StartReaders();

  auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  auto stub = plugin::GRPCStdio::NewStub(channel);
  constexpr int kCalls = 2;
  grpc::ClientContext contexts[kCalls];
  std::unique_ptr<grpc::ClientReader<plugin::StdioData>> readers[kCalls];
  google::protobuf::Empty empty;
  for (int i = 0; i < kCalls; ++i) readers[i] = stub->StreamStdio(&contexts[i], empty);

  // 4000 bytes on stdout and 10 on stderr, read from both calls.
  const std::string out(4000, 'o');
  // The writes go into the relay's pipes, as redirected standard streams would. Both amounts fit a
  // default Linux pipe buffer, so a full write is expected at once.
  ASSERT_EQ(::write(relay.StdoutWriteFd(), out.data(), out.size()), static_cast<ssize_t>(out.size()));
  ASSERT_EQ(::write(relay.StderrWriteFd(), "eeeeeeeeee", 10), 10);
  std::atomic<size_t> out_bytes{0}, err_bytes{0};
  std::atomic<bool> oversized{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      plugin::StdioData msg;
      while (readers[i]->Read(&msg)) {
        // Reader threads only record a bad chunk; the flag is judged on the test's thread after
        // they are joined.
        if (msg.data().size() > kStdioChunkSize || msg.data().empty()) oversized = true;
        (msg.channel() == plugin::StdioData::STDOUT ? out_bytes : err_bytes) += msg.data().size();
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for at least the expected totals. Bytes delivered twice would push them higher, which
  // the exact comparisons after the join catch.
  while ((out_bytes < out.size() || err_bytes < 10) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The streams stay open while the relay runs, so the readers would block in Read. Cancelling
  // makes Read return false, which ends the loops and lets the joins complete.
  for (auto& c : contexts) c.TryCancel();
  for (auto& t : threads) t.join();
  // Finish comes after Read has returned false and the threads are gone; CANCELLED confirms that
  // the client ended the stream, not the relay.
  for (auto& r : readers) EXPECT_EQ(r->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(out_bytes.load(), out.size());  // each chunk once: no more, no less
  EXPECT_EQ(err_bytes.load(), 10u);
  EXPECT_FALSE(oversized.load());
  // The server stops before the relay closes, because the registered service belongs to the relay
  // and its calls use it.
  server->Shutdown(std::chrono::system_clock::now());
  relay.Close();
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace quarnix
