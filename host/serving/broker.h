// Broker: the `plugin.GRPCBroker` service and its dispatcher.
//
// The host may announce extra connections on a StartStream call. We accept
// the stream, read every ConnInfo and hold it for a local taker under its
// service ID: a knock (knock true, ack false) without time limit, anything
// else for kBrokerHoldTime. This plugin has no takers, so nothing is ever
// sent back on the stream.
//
// Thread-safety: all methods may be called from any thread. The broker must
// outlive the RPC server that serves service().
#ifndef QUARNIX_HOST_SERVING_BROKER_H_
#define QUARNIX_HOST_SERVING_BROKER_H_

#include <chrono>
#include <map>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/mutex.h"
#include "internal/plugin/grpc_broker.grpc.pb.h"

namespace quarnix {

inline constexpr std::chrono::seconds kBrokerHoldTime{5};

class Broker {
 public:
  using Clock = std::chrono::steady_clock;

  Broker() : service_(this) {}
  ~Broker();  // Close()

  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the dispatcher task.
  void Start();
  // Stops the dispatcher and drops every held message; later streams end at
  // once with status OK. Idempotent.
  void Close();

  // The `plugin.GRPCBroker` service.
  grpc::Service* service() { return &service_; }

  // Holds `info` for a taker (see the class comment).
  void Hold(const plugin::ConnInfo& info);
  // The number of messages held now.
  size_t HeldCount();

 private:
  class Stream;
  class Service : public plugin::GRPCBroker::CallbackService {
   public:
    explicit Service(Broker* broker) : broker_(broker) {}
    grpc::ServerBidiReactor<plugin::ConnInfo, plugin::ConnInfo>* StartStream(
        grpc::CallbackServerContext* context) override;

   private:
    Broker* const broker_;
  };

  void dispatch();
  bool closed();

  Service service_;
  Mutex mu_;
  CondVar changed_;
  // Held messages by the time they are dropped (time_point::max for knocks).
  std::multimap<Clock::time_point, plugin::ConnInfo> held_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread dispatcher_;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_BROKER_H_
