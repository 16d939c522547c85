// ServiceDirectory knows which services a gRPC server serves, so that calls
// of methods the server does not have can be told apart from real ones: the
// unknown-method fallback answers them, and the RPC metrics leave them out.
//
// The directory learns the server's service names when the server is built
// (Option() installs a builder plugin that reads them), and each service's
// methods from the generated protobuf descriptors.
//
// Thread-safe: the names are fixed once the server has started.
#ifndef QUARNIX_HOST_SERVICE_DIRECTORY_H_
#define QUARNIX_HOST_SERVICE_DIRECTORY_H_

#include <grpcpp/impl/server_builder_option.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarnix {

class ServiceDirectory {
 public:
  ServiceDirectory() = default;
  ServiceDirectory(const ServiceDirectory&) = delete;
  ServiceDirectory& operator=(const ServiceDirectory&) = delete;

  // A builder option that tells this directory the built server's services.
  // The directory must outlive the server.
  std::unique_ptr<grpc::ServerBuilderOption> Option();

  bool HasService(std::string_view service) const;
  // `full_method` as gRPC names it: "/package.Service/Method".
  bool HasMethod(std::string_view full_method) const;

  // Splits "/package.Service/Method"; false when malformed.
  static bool SplitMethod(std::string_view full_method, std::string_view* service, std::string_view* method);

 private:
  class Plugin;

  // The server's own list, set once when the server is built.
  std::atomic<const std::vector<std::string>*> services_{nullptr};
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVICE_DIRECTORY_H_
