// The plugin process as the host starts it: the handshake line, the refusal,
// the socket, the handshake-layer services, signals and shutdown.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "backend.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "internal/plugin/grpc_broker.grpc.pb.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "internal/plugin/grpc_stdio.grpc.pb.h"
#include "tests/e2e/plugin_process.h"

namespace quarnix::e2e {
namespace {

namespace health = grpc::health::v1;

// An array and not a pointer, so that sizeof gives its length; that count includes the closing
// NUL, which the comparison in RefusedWithoutTheCookie takes off again.
constexpr char kRefusal[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// A plugin started with the cookie, its socket in a private TMPDIR.
class Served {
 public:
  // Starts the plugin and waits for its handshake line. The constructor cannot fail a test itself:
  // without a line, the line and the socket path stay empty, and the tests have to check for that.
  explicit Served(std::vector<std::string> extra_env = {}) {
    extra_env.push_back("TMPDIR=" + dir.path());
    process = std::make_unique<PluginProcess>(PluginBinary(), std::vector<std::string>{}, HostEnv(extra_env));
    line = process->HandshakeLine().value_or("");
    fields = SplitFields(line);
    // The line is split at the bars: "1|2|unix|/tmp/plugin7|grpc|" has the socket path as field 3,
    // counted from 0, and an empty last field.
    if (fields.size() >= 4) socket = fields[3];
  }

  // Asks for the health of one service over a channel of its own. When the call fails, the
  // returned value is just the default of an empty response, so callers look at the status too.
  health::HealthCheckResponse::ServingStatus Check(const std::string& service, grpc::Status* status) {
    auto stub = health::Health::NewStub(UnixChannel(socket));
    health::HealthCheckRequest req;
    req.set_service(service);
    health::HealthCheckResponse resp;
    *status = stub->Check(Deadline().get(), req, &resp);
    return resp.status();
  }

  // Declared before the process and so destroyed after it: the directory object outlives the
  // plugin that has its socket there.
  TempDir dir;
  std::unique_ptr<PluginProcess> process;
  std::string line;
  std::vector<std::string> fields;
  std::string socket;
};

TEST(Handshake, LineAndSocket) {
  Served p;
  ASSERT_FALSE(p.line.empty()) << p.process->Stderr();
  // The whole line has to match, so a seventh field would fail here; that one is expected just
  // when PLUGIN_MULTIPLEX_GRPC is set.
  const std::regex shape("1\\|2\\|unix\\|" + p.dir.path() + "/plugin[0-9]{1,10}\\|grpc\\|");
  EXPECT_TRUE(std::regex_match(p.line, shape)) << p.line;
  EXPECT_TRUE(IsSocket(p.socket));
  // The only output on standard output is the handshake line.
  EXPECT_EQ(p.process->Stdout(), p.line + "\n");

  // Before serving: the one plain line of the standalone client check, the
  // "Serving plugin" record and the "plugin address" record. (Standard error
  // is a pipe of its own and may reach us after the handshake line.)
  ASSERT_TRUE(p.process->WaitForStderr("\"@message\":\"plugin address\""));
  const std::vector<std::string> lines = p.process->StderrLines();
  // The lines are indexed below, so the test must stop here when there are fewer than three.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error: address is empty)")))
      << lines[0];
  EXPECT_NE(lines[1].find(R"("@message":"Serving plugin")"), std::string::npos) << lines[1];
  for (const char* name : {"diagnostics", "resource", "data", "stream", "conversion"}) {
    EXPECT_NE(lines[1].find(std::string("\"") + name + "\""), std::string::npos) << name;
  }
  EXPECT_NE(lines[2].find(R"("@level":"debug","@message":"plugin address")"), std::string::npos);
  EXPECT_NE(lines[2].find("\"address\":\"" + p.socket + "\""), std::string::npos);
  EXPECT_NE(lines[2].find(R"("network":"unix")"), std::string::npos);
  // Counts over all lines received, not just the first, so that a second plain complaint further
  // down would be noticed.
  int plain_lines = 0;
  for (const std::string& l : lines) plain_lines += l.find("Error: ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(plain_lines, 1);
}

TEST(Handshake, DefaultSocketDirectoryIsTmp) {
  // No TMPDIR is passed here, unlike in Served, and the plugin is expected to fall back to /tmp.
  PluginProcess process(PluginBinary(), {}, HostEnv());
  const std::string line = process.HandshakeLine().value_or("");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(1\|2\|unix\|/tmp/plugin[0-9]{1,10}\|grpc\|)"))) << line;
  const std::vector<std::string> fields = SplitFields(line);
  ASSERT_EQ(fields.size(), 6u);
  auto stub = plugin::GRPCController::NewStub(UnixChannel(fields[3]));
  plugin::Empty empty;
  // No temporary directory cleans up after this test, so the plugin is asked to end and to remove
  // its socket itself. The outcome of the call is not checked; the exit code and the missing file
  // are.
  stub->Shutdown(Deadline().get(), empty, &empty);
  EXPECT_EQ(process.ExitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(fields[3]));
}

TEST(Handshake, ProtocolVersionsAreInformational) {
  struct Case {
    std::string versions;
    std::string complaints;
  };
  // Neither list contains 2, yet the line must still say 2: the versions a host offers do not
  // change the answer. An entry that is not a number brings a complaint, but the plugin serves all
  // the same.
  const Case cases[] = {
      {"1,x,3", "server sent invalid plugin version \"x\"\n"},
      {"3", ""},
  };
  for (const Case& c : cases) {
    Served p({"PLUGIN_PROTOCOL_VERSIONS=" + c.versions});
    ASSERT_GE(p.fields.size(), 2u) << p.process->Stderr();
    EXPECT_EQ(p.fields[0], "1");
    EXPECT_EQ(p.fields[1], "2");
    // Standard error is read after this record has come, so that the check for no complaint does
    // not pass merely because nothing has arrived yet.
    ASSERT_TRUE(p.process->WaitForStderr("\"@message\":\"plugin address\""));
    const std::string err = p.process->Stderr();
    if (c.complaints.empty()) {
      EXPECT_EQ(err.find("invalid plugin version"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(c.complaints), std::string::npos) << err;
    }
  }
}

TEST(Handshake, MultiplexFieldForAnyValue) {
  // Even "false" switches the field on: what counts is that the variable has a value, not what it
  // says.
  for (const char* value : {"false", "yes"}) {
    Served p({std::string("PLUGIN_MULTIPLEX_GRPC=") + value});
    // One more than the usual six: the empty sixth field stays in place and "true" follows it.
    EXPECT_EQ(p.fields.size(), 7u) << p.line;
    EXPECT_EQ(p.fields.back(), "true");
    grpc::Status status;
    EXPECT_EQ(p.Check("plugin", &status), health::HealthCheckResponse::SERVING);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
}

TEST(Handshake, RefusedWithoutTheCookie) {
  // The cookie must match exactly: unset, another letter case, empty and a trailing blank are all
  // refused. The environment is written out here without HostEnv, so that the cookie has just the
  // form under test.
  for (const char* cookie : std::initializer_list<const char*>{nullptr, "Datasource", "", "datasource "}) {
    TempDir dir;
    std::vector<std::string> env = {"TMPDIR=" + dir.path()};
    if (cookie != nullptr) env.push_back(std::string("grafana_plugin_type=") + cookie);
    PluginProcess process(PluginBinary(), {}, env);
    EXPECT_EQ(process.ExitCode(), 1) << (cookie ? cookie : "(unset)");
    const std::string err = process.Stderr();
    // Keeps the subtraction below from wrapping round when the output is shorter than the refusal.
    ASSERT_GE(err.size(), sizeof kRefusal - 1);
    // The refusal has to be the last thing on standard error, but not the only one: the "Serving
    // plugin" record is expected even in a refused start.
    EXPECT_EQ(err.substr(err.size() - (sizeof kRefusal - 1)), kRefusal);
    EXPECT_NE(err.find("Serving plugin"), std::string::npos);
    EXPECT_EQ(process.Stdout(), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(Handshake, MissingSocketDirectory) {
  PluginProcess process(PluginBinary(), {}, HostEnv({"PLUGIN_UNIX_SOCKET_DIR=/nonexistent-quarnix-dir"}));
  // A failed start ends with 0, unlike the refusal, which ends with 1. A host can tell it from the
  // missing handshake line, and the reason stands in the error record.
  EXPECT_EQ(process.ExitCode(), 0);
  EXPECT_EQ(process.Stdout(), "");
  const std::string err = process.Stderr();
  EXPECT_NE(err.find(R"("@level":"error","@message":"plugin init error")"), std::string::npos) << err;
  // The path is compared up to "plugin" because the digits that follow in a socket's name differ
  // from run to run.
  EXPECT_NE(err.find(R"("error":"open /nonexistent-quarnix-dir/plugin)"), std::string::npos) << err;
}

TEST(Handshake, SocketGroup) {
  {
    Served p({"PLUGIN_UNIX_SOCKET_GROUP=0"});
    struct stat st;
    ASSERT_EQ(::lstat(p.socket.c_str(), &st), 0) << p.process->Stderr();
    EXPECT_EQ(st.st_gid, 0u);
    // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, so
    // none of those may be set: owner and group may read and write, others nothing.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
  {
    TempDir dir;
    PluginProcess process(PluginBinary(), {},
                          HostEnv({"TMPDIR=" + dir.path(), "PLUGIN_UNIX_SOCKET_GROUP=no-such-group-q"}));
    EXPECT_EQ(process.ExitCode(), 0);
    EXPECT_EQ(process.Stdout(), "");
    EXPECT_NE(process.Stderr().find(
                  R"("error":"failed to find gid from \"no-such-group-q\": group: unknown group no-such-group-q")"),
              std::string::npos)
        << process.Stderr();
    // The group is looked up by name and not found; whatever was made up to then must be gone, so
    // no socket is left in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(Services, Health) {
  Served p;
  grpc::Status status;
  EXPECT_EQ(p.Check("", &status), health::HealthCheckResponse::SERVING);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(p.Check("plugin", &status), health::HealthCheckResponse::SERVING);
  EXPECT_TRUE(status.ok());
  // Check answers an unknown service with an error status, whereas Watch below answers it with the
  // message SERVICE_UNKNOWN on a stream that is open.
  p.Check("other", &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "unknown service");

  auto stub = health::Health::NewStub(UnixChannel(p.socket));
  for (const auto& [name, want] : {std::pair{"plugin", health::HealthCheckResponse::SERVING},
                                   std::pair{"other", health::HealthCheckResponse::SERVICE_UNKNOWN}}) {
    auto ctx = Deadline();
    health::HealthCheckRequest req;
    req.set_service(name);
    auto reader = stub->Watch(ctx.get(), req);
    health::HealthCheckResponse resp;
    ASSERT_TRUE(reader->Read(&resp)) << name;
    EXPECT_EQ(resp.status(), want) << name;
    // A watch goes on after its first answer, so the client has to cancel it; then the read ends
    // without a second message and the call finishes as CANCELLED.
    ctx->TryCancel();
    EXPECT_FALSE(reader->Read(&resp));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

// Sends the requests one by one on a single stream and waits for the answer to each before the
// next, so answer i belongs to request i. If the stream ends early, the list is shorter, which the
// caller must check before indexing.
template <typename Stub, typename Request, typename Response>
std::vector<Response> Reflect(const std::string& socket, const std::vector<Request>& requests) {
  auto stub = Stub::NewStub(UnixChannel(socket));
  auto ctx = Deadline();
  auto stream = stub->ServerReflectionInfo(ctx.get());
  std::vector<Response> answers;
  for (const Request& r : requests) {
    stream->Write(r);
    Response resp;
    if (!stream->Read(&resp)) break;
    answers.push_back(resp);
  }
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return answers;
}

// The two versions of the reflection service have messages of the same shape but of unrelated C++
// types, so the checks are written once and Ns supplies the types.
template <typename Ns>
void CheckReflection(const std::string& socket) {
  using Request = typename Ns::Request;
  using Response = typename Ns::Response;
  std::vector<Request> requests(4);
  // Setting this member, even to the empty text, is what makes the request one for the list of
  // services; the members are alternatives of one another.
  requests[0].set_list_services("");
  requests[1].set_file_containing_symbol("plugin.GRPCStdio");
  requests[2].set_file_by_filename("backend.proto");
  requests[3].set_file_containing_symbol("no.such.Symbol");
  const std::vector<Response> answers = Reflect<typename Ns::Stub, Request, Response>(socket, requests);
  ASSERT_EQ(answers.size(), 4u);

  std::set<std::string> names;
  for (const auto& s : answers[0].list_services_response().service()) names.insert(s.name());
  // Compared as sets, so the order of the list is free, but a service too many fails as well as
  // one too few.
  const std::set<std::string> want = {"grpc.health.v1.Health",
                                      "grpc.reflection.v1.ServerReflection",
                                      "grpc.reflection.v1alpha.ServerReflection",
                                      "plugin.GRPCBroker",
                                      "plugin.GRPCController",
                                      "plugin.GRPCStdio",
                                      "pluginv2.Data",
                                      "pluginv2.Diagnostics",
                                      "pluginv2.Resource",
                                      "pluginv2.Stream",
                                      "pluginv2.ResourceConversion"};
  EXPECT_EQ(names, want);

  std::vector<std::string> files;
  for (const std::string& bytes : answers[1].file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto f;
    ASSERT_TRUE(f.ParseFromString(bytes));
    files.push_back(f.name());
  }
  // Compared as a vector: the file that defines the symbol comes first, then the file it imports.
  EXPECT_EQ(files, (std::vector<std::string>{"internal/plugin/grpc_stdio.proto", "google/protobuf/empty.proto"}));

  ASSERT_EQ(answers[2].file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto backend;
  ASSERT_TRUE(backend.ParseFromString(answers[2].file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(backend.name(), "backend.proto");
  EXPECT_EQ(backend.package(), "pluginv2");

  // An unknown symbol is answered inside the stream, with a gRPC code in the message and the
  // request echoed. The stream itself still ends well, which Reflect checks.
  EXPECT_EQ(answers[3].error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(answers[3].original_request().file_containing_symbol(), "no.such.Symbol");
}

struct V1 {
  using Stub = grpc::reflection::v1::ServerReflection;
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;
};
struct V1alpha {
  using Stub = grpc::reflection::v1alpha::ServerReflection;
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;
};

// A host that cannot read the handshake line never learns of the plugin:
// the plugin says why on standard error, leaves no socket and exits 1.
TEST(Handshake, ALineThatCannotBeWrittenEndsTheProcess) {
  TempDir dir;
  // Every write to /dev/full fails with ENOSPC.
  PluginProcess process("/bin/sh", {"-c", "exec \"$0\" >/dev/full", PluginBinary()}, HostEnv({"TMPDIR=" + dir.path()}));
  // The shell's exec replaces it with the plugin, whose path arrives as $0, so this is the exit
  // code of the plugin and not of a shell around it.
  EXPECT_EQ(process.ExitCode(), 1) << process.Stderr();
  const std::vector<std::string> lines = process.StderrLines();
  ASSERT_FALSE(lines.empty());
  // The text after the colon is the system's message for ENOSPC, so the cause of the failed write
  // must reach the log.
  EXPECT_EQ(lines.back(), "Error writing the handshake line: No space left on device");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Services, ReflectionBothVersions) {
  Served p;
  CheckReflection<V1>(p.socket);
  CheckReflection<V1alpha>(p.socket);
}

TEST(Services, StdioAndBrokerStayQuiet) {
  Served p;
  auto channel = UnixChannel(p.socket);

  // StreamStdio: no message in normal operation; ends OK-side when cancelled.
  auto stdio = plugin::GRPCStdio::NewStub(channel);
  // Neither this context nor the broker's has a deadline: the calls are meant to stay open until
  // the test ends them.
  grpc::ClientContext stdio_ctx;
  google::protobuf::Empty empty;
  auto reader = stdio->StreamStdio(&stdio_ctx, empty);

  // StartStream: a few messages in, nothing out, open until we close it.
  auto broker = plugin::GRPCBroker::NewStub(channel);
  grpc::ClientContext broker_ctx;
  auto stream = broker->StartStream(&broker_ctx);
  for (uint32_t id : {1u, 2u, 3u}) {
    plugin::ConnInfo info;
    info.set_service_id(id);
    info.set_network("unix");
    // The knock is true for 2 and false for 1 and 3, so messages of both kinds have to be taken
    // without an answer.
    info.mutable_knock()->set_knock(id == 2);
    ASSERT_TRUE(stream->Write(info));
  }
  // Both calls are still open and silent while the plugin answers others.
  grpc::Status status;
  EXPECT_EQ(p.Check("plugin", &status), health::HealthCheckResponse::SERVING);
  stdio_ctx.TryCancel();
  plugin::StdioData data;
  EXPECT_FALSE(reader->Read(&data));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  stream->WritesDone();
  plugin::ConnInfo in;
  // Read waits until the plugin sends something or ends the call, so false shows that the call
  // ended without a message. Its final status is expected to be an error even though the client
  // closed its side in the regular way.
  EXPECT_FALSE(stream->Read(&in));  // nothing was ever sent back
  EXPECT_FALSE(stream->Finish().ok());
}

TEST(Services, UnknownServiceAnswer) {
  Served p;
  // The generated code has this service, but it is not among those the reflection test expects, so
  // a call to it must come back as UNIMPLEMENTED.
  auto stub = pluginv2::AdmissionControl::NewStub(UnixChannel(p.socket));
  pluginv2::AdmissionRequest req;
  pluginv2::ValidationResponse resp;
  const grpc::Status status = stub->ValidateAdmission(Deadline().get(), req, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST(Lifecycle, ShutdownEndsTheProcess) {
  Served p;
  ASSERT_TRUE(IsSocket(p.socket));
  auto stub = plugin::GRPCController::NewStub(UnixChannel(p.socket));
  plugin::Empty empty;
  stub->Shutdown(Deadline().get(), empty, &empty);  // the reply may or may not arrive
  // ExitCode comes before the checks on the socket and the last record, since both are left behind
  // by a process that has ended.
  EXPECT_EQ(p.process->ExitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(p.socket));
  const std::vector<std::string> lines = p.process->StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("@level":"debug","@message":"Plugin server exited")"), std::string::npos)
      << lines.back();
  EXPECT_EQ(p.process->Stdout(), p.line + "\n");
}

TEST(Lifecycle, InterruptsAreCountedAndIgnored) {
  Served p;
  for (int i = 1; i <= 3; ++i) {
    p.process->Signal(SIGINT);
    const std::string record = "\"@level\":\"trace\",\"@message\":\"plugin received interrupt signal, ignoring\"";
    // Each count is awaited before the next signal goes out, because a SIGINT sent while another
    // is pending merges with it and would not be counted. The closing brace keeps 1 from matching
    // the start of 10.
    EXPECT_TRUE(p.process->WaitForStderr("\"count\":" + std::to_string(i) + "}", 20s)) << p.process->Stderr();
    EXPECT_NE(p.process->Stderr().find(record), std::string::npos);
  }
  grpc::Status status;
  EXPECT_EQ(p.Check("plugin", &status), health::HealthCheckResponse::SERVING);
  // A wait of zero just asks whether the process has ended; no value means that it is still
  // running after three interrupts.
  EXPECT_FALSE(p.process->WaitExit(0ms).has_value());
}

TEST(Lifecycle, TerminateKeepsItsDefaultEffect) {
  Served p;
  p.process->Signal(SIGTERM);
  const std::optional<int> status = p.process->WaitExit();
  ASSERT_TRUE(status.has_value());
  // This is the raw wait status: death by the signal itself, and not an exit with some code, shows
  // that the plugin leaves SIGTERM to the system.
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  EXPECT_TRUE(IsSocket(p.socket));  // nothing ran to remove it
}

}  // namespace
}  // namespace quarnix::e2e
