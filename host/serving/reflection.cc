/*
 * Answers server reflection calls in two protocol versions from the schema descriptors linked into
 * the process. The option from BuilderOption adds a plugin to the server builder, and the plugin
 * stores the list of registered services in a State shared with both services. Each call gets its
 * own ReflectionStream, which reads a request, lets Answer fill the response, writes it and reads
 * again. Both versions go through the same templates, which need only that the message types have
 * the same accessors. The option has to reach the builder before the server is built, or the list
 * of services is not filled in.
 */
#include "host/serving/reflection.h"

#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace quarnix {
namespace {

namespace pb = google::protobuf;

// Fills `response` for `request`, sending each schema file at most once per
// stream (`sent`) except the one asked for, as the protocol allows.
template <typename Request, typename Response>
void Answer(const ReflectionServices::State& state, const Request& request, Response& response,
            std::set<std::string>& sent) {
  // The generated pool knows the schema files compiled into this binary; files loaded into another
  // pool are not found here.
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // The stream uses one response object for all its answers, so the previous one must be wiped
  // first.
  response.Clear();
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  // An error is an ordinary answer within the stream: the call goes on and the client may send its
  // next request.
  auto fail = [&response](grpc::StatusCode code, const char* message) {
    response.mutable_error_response()->set_error_code(code);
    response.mutable_error_response()->set_error_message(message);
  };
  // The file and the files it depends on, transitively.
  auto send_file = [&response, &sent](const pb::FileDescriptor* file) {
    auto* out = response.mutable_file_descriptor_response();
    // A stack, so the last dependency goes out first. If a.proto imports b.proto and c.proto, and
    // neither imports more, the order is a, c, b.
    std::vector<const pb::FileDescriptor*> pending{file};
    bool first = true;
    while (!pending.empty()) {
      const pb::FileDescriptor* f = pending.back();
      pending.pop_back();
      // The insert stands first in the condition so that the requested file is recorded as well.
      // That file is sent even when it is a repeat, but its dependencies are then skipped if they
      // went out before. A skipped file's own dependencies are not queued again, since they were
      // queued when it was first sent. This also keeps a file imported along two paths from
      // appearing twice.
      if (!sent.insert(f->name()).second && !first) continue;
      first = false;
      pb::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      for (int i = 0; i < f->dependency_count(); ++i) pending.push_back(f->dependency(i));
    }
  };

  switch (request.message_request_case()) {
    case Request::kListServices: {
      auto* list = response.mutable_list_services_response();
      // The pointer is null until the plugin has stored a list. The answer is then still a service
      // list, only an empty one, because the call above has already selected that kind of answer.
      if (const std::vector<std::string>* names = state.services.load()) {
        for (const std::string& name : *names) list->add_service()->set_name(name);
      }
      break;
    }
    case Request::kFileByFilename: {
      const pb::FileDescriptor* file = pool->FindFileByName(request.file_by_filename());
      if (file == nullptr) {
        fail(grpc::StatusCode::NOT_FOUND, "File not found.");
      } else {
        send_file(file);
      }
      break;
    }
    case Request::kFileContainingSymbol: {
      const pb::FileDescriptor* file = pool->FindFileContainingSymbol(request.file_containing_symbol());
      if (file == nullptr) {
        fail(grpc::StatusCode::NOT_FOUND, "Symbol not found.");
      } else {
        send_file(file);
      }
      break;
    }
    case Request::kFileContainingExtension: {
      const auto& ext = request.file_containing_extension();
      const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
      // The lookup by number needs a message type, so it is left out when the type is unknown. The
      // two null cases are told apart below to give the client the right message.
      const pb::FieldDescriptor* field =
          type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ext.extension_number());
      if (type == nullptr) {
        fail(grpc::StatusCode::NOT_FOUND, "Type not found.");
      } else if (field == nullptr) {
        fail(grpc::StatusCode::NOT_FOUND, "Extension not found.");
      } else {
        // This is the file that declares the extension, which may be another than the file of the
        // extended message.
        send_file(field->file());
      }
      break;
    }
    case Request::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type = pool->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) {
        fail(grpc::StatusCode::NOT_FOUND, "Type not found.");
        break;
      }
      std::vector<const pb::FieldDescriptor*> extensions;
      // A known type without extensions is no error: the answer carries its name and no numbers.
      pool->FindAllExtensions(type, &extensions);
      auto* out = response.mutable_all_extension_numbers_response();
      out->set_base_type_name(type->full_name());
      for (const pb::FieldDescriptor* f : extensions) out->add_extension_number(f->number());
      break;
    }
    // Also reached by a request in which no kind of query is set.
    default: fail(grpc::StatusCode::UNIMPLEMENTED, "The request is not supported.");
  }
}

// One ServerReflectionInfo call: read a request, write its answer, repeat.
template <typename Request, typename Response>
class ReflectionStream : public grpc::ServerBidiReactor<Request, Response> {
 public:
  explicit ReflectionStream(std::shared_ptr<const ReflectionServices::State> state) : state_(std::move(state)) {
    this->StartRead(&request_);
  }

  // A failed read is how the end of the client's requests shows up, so the call ends with OK.
  void OnReadDone(bool ok) override {
    if (!ok) {
      this->Finish(grpc::Status::OK);
      return;
    }
    // Only one read or write is under way at a time, and each is started by the callback of the
    // one before. That is why the request, the response and the set of sent names need no lock.
    // The response must not change until OnWriteDone, so the next read starts only there.
    Answer(*state_, request_, response_, sent_);
    this->StartWrite(&response_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      this->Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "failed to send a reflection answer"));
      return;
    }
    this->StartRead(&request_);
  }
  // ServerReflectionInfo made this object with new and keeps no pointer to it; no callback follows
  // OnDone, so it can delete itself.
  void OnDone() override { delete this; }

 private:
  // Shared ownership keeps the State alive for as long as the stream exists.
  const std::shared_ptr<const ReflectionServices::State> state_;
  Request request_;
  Response response_;
  std::set<std::string> sent_;
};

// The service for one protocol version, with Base as its generated callback class. Streams share
// the State but not the set of sent files, so each new call starts with nothing sent.
template <typename Base, typename Request, typename Response>
class ReflectionService : public Base {
 public:
  explicit ReflectionService(std::shared_ptr<const ReflectionServices::State> state) : state_(std::move(state)) {}

  grpc::ServerBidiReactor<Request, Response>* ServerReflectionInfo(grpc::CallbackServerContext* /*context*/) override {
    return new ReflectionStream<Request, Response>(state_);
  }

 private:
  const std::shared_ptr<const ReflectionServices::State> state_;
};

// Takes the server's list of registered services while the server is built.
class ServiceListPlugin : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(std::shared_ptr<ReflectionServices::State> state) : state_(std::move(state)) {}
  std::string name() override { return "quarnix_service_list"; }
  // Only the pointer is stored, not a copy of the names, so the list must outlive the calls that
  // read it. Finish stores it again at the end of the build.
  void InitServer(grpc::ServerInitializer* si) override { state_->services.store(si->GetServiceList()); }
  void Finish(grpc::ServerInitializer* si) override { state_->services.store(si->GetServiceList()); }
  void ChangeArguments(const std::string& /*name*/, void* /*value*/) override {}

 private:
  const std::shared_ptr<ReflectionServices::State> state_;
};

// A builder takes plugins for a single server through its options. This one changes no channel
// arguments and only appends the plugin that collects the service list.
class ServiceListOption : public grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(std::shared_ptr<ReflectionServices::State> state) : state_(std::move(state)) {}
  void UpdateArguments(grpc::ChannelArguments* /*args*/) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceListPlugin>(state_));
  }

 private:
  const std::shared_ptr<ReflectionServices::State> state_;
};

using V1Service =
    ReflectionService<grpc::reflection::v1::ServerReflection::CallbackService,
                      grpc::reflection::v1::ServerReflectionRequest, grpc::reflection::v1::ServerReflectionResponse>;
using V1alphaService = ReflectionService<grpc::reflection::v1alpha::ServerReflection::CallbackService,
                                         grpc::reflection::v1alpha::ServerReflectionRequest,
                                         grpc::reflection::v1alpha::ServerReflectionResponse>;

}  // namespace

// Holds the two services over one State, so both versions list the same names.
struct ReflectionServices::Impl {
  explicit Impl(const std::shared_ptr<State>& state) : v1(state), v1alpha(state) {}
  V1Service v1;
  V1alphaService v1alpha;
};

// The State is made first because both services take a reference to it. This relies on state_
// being declared before impl_, as members are initialized in the order of declaration.
ReflectionServices::ReflectionServices() : state_(std::make_shared<State>()), impl_(std::make_unique<Impl>(state_)) {}
// Defined here, where Impl is complete, as the unique_ptr needs in order to delete it.
ReflectionServices::~ReflectionServices() = default;

// The services stay owned by this object, and a server builder keeps only the plain pointer, so
// this object must outlive the server they are registered with.
grpc::Service* ReflectionServices::v1() { return &impl_->v1; }
grpc::Service* ReflectionServices::v1alpha() { return &impl_->v1alpha; }

// The option shares ownership of the State and passes it on to the plugin, so the list lands where
// the streams read it.
std::unique_ptr<grpc::ServerBuilderOption> ReflectionServices::BuilderOption() {
  return std::make_unique<ServiceListOption>(state_);
}

}  // namespace quarnix
