/*
 * Learns which services a gRPC server has while that server is built, and then answers whether a
 * service or method is among them. Option() hands the builder a DirectoryOption, which passes its
 * Plugin on; the plugin's Finish stores a pointer to the server's list in services_. HasService
 * and HasMethod read that pointer, so until the server is built they answer false.
 */
#include "host/service_directory.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <algorithm>

namespace quarnix {

class ServiceDirectory::Plugin : public grpc::ServerBuilderPlugin {
 public:
  explicit Plugin(ServiceDirectory* directory) : directory_(directory) {}
  std::string name() override { return "quarnix_service_directory"; }
  void InitServer(grpc::ServerInitializer*) override {}
  // Every service is registered by now, the plugins' own included.
  void Finish(grpc::ServerInitializer* si) override { directory_->services_.store(si->GetServiceList()); }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  ServiceDirectory* directory_;
};

namespace {

class DirectoryOption : public grpc::ServerBuilderOption {
 public:
  explicit DirectoryOption(std::unique_ptr<grpc::ServerBuilderPlugin> plugin) : plugin_(std::move(plugin)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    // The plugin moves to the builder once; a second call finds plugin_ empty and adds nothing.
    if (plugin_ != nullptr) plugins->push_back(std::move(plugin_));
  }

 private:
  std::unique_ptr<grpc::ServerBuilderPlugin> plugin_;
};

}  // namespace

std::unique_ptr<grpc::ServerBuilderOption> ServiceDirectory::Option() {
  return std::make_unique<DirectoryOption>(std::make_unique<Plugin>(this));
}

// Both results are views into the caller's string, so they are valid no longer than it is.
// "/a.S/M" gives "a.S" and "M"; "/a.S/M/x" fails only at the last check, when both are already
// written, so read them only after true.
bool ServiceDirectory::SplitMethod(std::string_view full_method, std::string_view* service, std::string_view* method) {
  if (full_method.size() < 2 || full_method[0] != '/') return false;
  full_method.remove_prefix(1);
  size_t slash = full_method.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == full_method.size()) return false;
  *service = full_method.substr(0, slash);
  *method = full_method.substr(slash + 1);
  return method->find('/') == std::string_view::npos;
}

bool ServiceDirectory::HasService(std::string_view service) const {
  const std::vector<std::string>* services = services_.load();
  return services != nullptr && std::find(services->begin(), services->end(), service) != services->end();
}

bool ServiceDirectory::HasMethod(std::string_view full_method) const {
  std::string_view service;
  std::string_view method;
  // The service must be served, not just known: the generated pool can also hold descriptors of
  // services that this server never registered.
  if (!SplitMethod(full_method, &service, &method) || !HasService(service)) return false;
  const google::protobuf::ServiceDescriptor* descriptor =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  // A service without generated descriptors: trust the server's own routing.
  if (descriptor == nullptr) return true;
  return descriptor->FindMethodByName(std::string(method)) != nullptr;
}

}  // namespace quarnix
