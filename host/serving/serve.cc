#include "host/serving/serve.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include <grpcpp/security/server_credentials.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "diagnostics/log.h"
#include "host/serving/broker.h"
#include "host/serving/handshake.h"
#include "host/serving/health.h"
#include "host/serving/listener.h"
#include "host/serving/multiplex_listener.h"
#include "host/serving/reflection.h"
#include "host/serving/server_cert.h"
#include "host/serving/server_stop.h"
#include "host/serving/signal_watcher.h"
#include "host/serving/stdio_relay.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"

namespace quarnix {
namespace {

// The stop of the server, requested from inside a Shutdown call and carried
// out by the thread that waits for it.
class StopSignal {
 public:
  // Also runs `also` at the request (set before serving starts).
  void AlsoOnRequest(std::function<void()> also) { also_ = std::move(also); }

  void Request() {
    {
      MutexLock lock(mu_);
      requested_ = true;
    }
    cv_.notify_all();
    if (also_) also_();
  }
  void Wait() {
    MutexLock lock(mu_);
    cv_.wait(lock, [this]() REQUIRES(mu_) { return requested_; });
  }
  bool requested() {
    MutexLock lock(mu_);
    return requested_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool requested_ GUARDED_BY(mu_) = false;
  std::function<void()> also_;
};

// `plugin.GRPCController`: Shutdown asks the main thread to stop the server
// and answers at once, so the stop never waits for this call.
class ControllerService : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerService(StopSignal* stop) : stop_(stop) {}

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context, const plugin::Empty* /*request*/,
                                     plugin::Empty* /*response*/) override {
    stop_->Request();
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  StopSignal* const stop_;
};

// The server and everything its calls use.
struct ServingState {
  ServingState(std::unique_ptr<UnixSocketListener> l, std::unique_ptr<StdioRelay> r)
      : listener(std::move(l)), relay(std::move(r)), controller(&stop) {
    health.SetServing("plugin");
  }
  ~ServingState() {
    // The server goes first: its calls use everything else.
    server.reset();
    listener->Close();
  }

  std::unique_ptr<UnixSocketListener> listener;
  std::unique_ptr<StdioRelay> relay;
  StopSignal stop;
  HealthService health;
  ReflectionServices reflection;
  Broker broker;
  ControllerService controller;
  std::atomic<long long> interrupts{0};
  std::unique_ptr<grpc::Server> server;
  // In the multiplexed connection mode: where the server's connections come from.
  std::unique_ptr<MultiplexListener> multiplex;
};

[[noreturn]] void Refuse(std::string_view text) {
  WriteBestEffort(2, text);
  std::exit(1);
}

}  // namespace

void ConfigureServer(grpc::ServerBuilder& builder, const ServeOptions& options) {
  builder.SetMaxReceiveMessageSize(options.max_receive_message_size > 0 ? options.max_receive_message_size
                                                                        : kDefaultMaxReceiveMessageSize);
  if (options.max_send_message_size > 0) builder.SetMaxSendMessageSize(options.max_send_message_size);
  if (options.interceptors) {
    InterceptorFactories factories = options.interceptors();
    if (!factories.empty()) builder.experimental().SetInterceptorCreators(std::move(factories));
  }
}

ServeEnd Serve(const ServeOptions& options) {
  // Only a host may start us.
  const HandshakeEnv env = HandshakeEnv::FromProcess();
  if (!CookieAccepted(env)) Refuse(kRefusalText);

  // We speak one application protocol version whatever the host lists.
  std::vector<std::string> complaints;
  ParseProtocolVersions(env.protocol_versions, &complaints);
  for (const std::string& c : complaints) WriteBestEffort(2, c + "\n");

  const Logger logger = ServingLogger();

  // The socket.
  Result<std::unique_ptr<UnixSocketListener>> listener =
      UnixSocketListener::Create(SocketDirectory(env), env.socket_group);
  if (!listener.ok()) {
    logger.Error("plugin init error", {"error", listener.error()});
    return ServeEnd::kNotServed;
  }

  // Mutual TLS when the host gave us its certificate.
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  std::string cert_field;
  if (!env.client_cert.empty()) {
    logger.Info("configuring server automatic mTLS");
    int taken = 0;
    std::string pool = CertificatePool(env.client_cert, &taken);
    if (taken == 0) logger.Error("client cert provided but failed to parse", {"cert", env.client_cert});
    Result<ServerCertificate> cert = MakeServerCertificate();
    if (!cert.ok()) {
      logger.Error("failed to generate server certificate", {"error", cert.error()});
      std::exit(1);
    }
    if (Error e = CheckKeyPair(*cert)) {
      logger.Error("failed to parse server certificate", {"error", e});
      std::exit(1);
    }
    // An empty pool must trust nobody. Our own certificate stands in for it:
    // only this process holds its key, so no client can present a chain to it.
    if (pool.empty()) pool = cert->cert_pem;
    grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = pool;
    tls.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
    credentials = grpc::SslServerCredentials(tls);
    cert_field = Base64NoPadding(cert->cert_der);
  }

  // The pipes that replace our standard streams.
  Result<std::unique_ptr<StdioRelay>> relay_made = StdioRelay::Create(logger);
  if (!relay_made.ok()) Refuse(StrCat("Error preparing plugin: ", relay_made.error().message(), "\n"));

  // The server. Everything the server's calls may touch lives in one
  // object, so that it can be left to calls that outlast serving.
  auto state = std::make_unique<ServingState>(std::move(*listener), std::move(*relay_made));
  grpc::ServerBuilder builder;
  builder.SetOption(state->reflection.BuilderOption());
  if (MultiplexRequested(env.multiplex)) {
    // One connection, many streams: the socket is ours, and every stream
    // reaches the server as a connection of its own. Shutdown closes it.
    Result<int> listening = state->listener->ListenDirectly();
    if (!listening.ok()) {
      logger.Error("plugin init error", {"error", listening.error()});
      return ServeEnd::kNotServed;
    }
    Result<std::unique_ptr<MultiplexListener>> multiplex =
        MultiplexListener::Create(*listening, state->listener->address(), logger);
    if (!multiplex.ok()) {
      logger.Error("plugin init error", {"error", multiplex.error()});
      return ServeEnd::kNotServed;
    }
    state->multiplex = std::move(multiplex).value();
    state->multiplex->Attach(builder, credentials);
    state->stop.AlsoOnRequest([multiplex = state->multiplex.get()] { multiplex->Close(); });
  } else {
    state->listener->Attach(builder, credentials);
  }
  builder.RegisterService(&state->health);
  builder.RegisterService(state->reflection.v1());
  builder.RegisterService(state->reflection.v1alpha());
  builder.RegisterService(state->broker.service());
  builder.RegisterService(&state->controller);
  builder.RegisterService(state->relay->service());
  if (options.register_services) {
    if (Error e = options.register_services(builder)) {
      logger.Error("protocol init", {"error", e});
      return ServeEnd::kNotServed;
    }
  }
  ConfigureServer(builder, options);
  state->server = builder.BuildAndStart();
  if (state->server == nullptr) {
    logger.Error("plugin init error",
                 {"error", Error::New(StrCat("listen ", state->listener->network(), " ", state->listener->address(),
                                             ": the RPC server could not be started"))});
    return ServeEnd::kNotServed;
  }
  if (Error e = state->listener->Started(*state->server)) {
    logger.Error("plugin init error", {"error", e});
    state->server->Shutdown(std::chrono::system_clock::now());
    return ServeEnd::kNotServed;
  }
  state->broker.Start();
  state->relay->StartReaders();

  // Interrupts are counted and otherwise ignored. The watcher is in place
  // before the host can know us, so that an interrupt sent to the host's
  // whole process group right after the handshake never ends this process.
  std::unique_ptr<SignalWatcher> interrupt_watcher;
  {
    Result<std::unique_ptr<SignalWatcher>> watcher =
        SignalWatcher::Start({SIGINT}, [&logger, &interrupts = state->interrupts](int) {
          logger.Trace("plugin received interrupt signal, ignoring", {"count", ++interrupts});
        });
    if (watcher.ok()) {
      interrupt_watcher = std::move(*watcher);
    } else {
      logger.Error("plugin init error", {"error", watcher.error()});
    }
  }

  // The server listens and every service is in place: tell the host.
  logger.Debug("plugin address", {"network", state->listener->network(), "address", state->listener->address()});
  if (Error e = WriteAll(1, FormatHandshakeLine({state->listener->network(), state->listener->address(), cert_field,
                                                 !env.multiplex.empty()}))) {
    // The host cannot know us, so nothing will call: the socket file goes,
    // and the process ends here rather than unwind under the server's
    // threads.
    state->listener->Close();
    WriteBestEffort(2, StrCat("Error writing the handshake line: ", e.message(), "\n"));
    std::_Exit(1);
  }

  // From here on our standard streams only reach the host through the relay.
  if (Error e = state->relay->RedirectStandardStreams()) logger.Error("plugin init error", {"error", e});

  // Serve until Shutdown (or, multiplexed, the end of the session);
  // then stop at once: the listener goes, every connection is closed and
  // every call cancelled. Calls whose handlers are still busy after the
  // grace period are left behind with the state.
  if (state->multiplex != nullptr) {
    Error ended = state->multiplex->Serve();
    if (!state->stop.requested()) logger.Error("grpc server", {"error", ended});
  } else {
    state->stop.Wait();
  }
  ServerStop stopping(*state->server);
  state->listener->Close();
  state->broker.Close();
  const bool all_ended = stopping.ended().wait_for(kStopGrace) == std::future_status::ready;
  interrupt_watcher.reset();  // interrupts have their default effect again
  if (!all_ended) {
    state.release();  // deliberately left to the calls that still run
    return ServeEnd::kCallsAbandoned;
  }
  state->relay->Close();
  return ServeEnd::kStopped;
}

}  // namespace quarnix
