// Server reflection: the `grpc.reflection.v1.ServerReflection` and
// `grpc.reflection.v1alpha.ServerReflection` services, answering from the
// schemas compiled into the process (the generated descriptor pool).
//
// Both versions speak the same messages under two package names; one
// implementation serves both. The list of services is the server's own list
// of registered services, taken through ReflectionServices::BuilderOption().
//
// Thread-safety: handlers run on any number of threads; the service list is
// set once while the server is built.
#ifndef QUARNIX_HOST_SERVING_REFLECTION_H_
#define QUARNIX_HOST_SERVING_REFLECTION_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>

namespace quarnix {

class ReflectionServices {
 public:
  ReflectionServices();
  ~ReflectionServices();

  ReflectionServices(const ReflectionServices&) = delete;
  ReflectionServices& operator=(const ReflectionServices&) = delete;

  grpc::Service* v1();
  grpc::Service* v1alpha();

  // An option for the server builder that hands the finished server's list of
  // registered services to these services.
  std::unique_ptr<grpc::ServerBuilderOption> BuilderOption();

  // Shared by both versions.
  struct State {
    std::atomic<const std::vector<std::string>*> services{nullptr};
  };

 private:
  std::shared_ptr<State> state_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_REFLECTION_H_
