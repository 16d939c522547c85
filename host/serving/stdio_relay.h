// StdioRelay: the pipes that take the place of the process's standard output
// and standard error once serving has begun, and the `plugin.GRPCStdio`
// service through which the host reads what is written to them.
//
// One reader per pipe reads at most kStdioChunkSize bytes at a time and hands
// each chunk to exactly one waiting StreamStdio call. Nothing is buffered
// beyond the chunk in hand: while no call takes it the reader waits, the pipe
// fills, and the process's writers to that stream wait in turn.
//
// Thread-safety: all methods may be called from any thread. The relay must
// outlive the RPC server that serves service().
#ifndef QUARNIX_HOST_SERVING_STDIO_RELAY_H_
#define QUARNIX_HOST_SERVING_STDIO_RELAY_H_

#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "base/mutex.h"
#include "base/result.h"
#include "diagnostics/log.h"
#include "internal/plugin/grpc_stdio.grpc.pb.h"

namespace quarnix {

inline constexpr size_t kStdioChunkSize = 1024;

class StdioRelay {
 public:
  // Makes the two pipes; fails with the system's error message.
  static Result<std::unique_ptr<StdioRelay>> Create(Logger logger);
  ~StdioRelay();  // Close(), then releases the pipes

  StdioRelay(const StdioRelay&) = delete;
  StdioRelay& operator=(const StdioRelay&) = delete;

  // Starts the two readers.
  void StartReaders();

  // Points descriptors 1 and 2 at the pipes. The host's standard output stays
  // open on a descriptor of its own that is never written again, so the host
  // sees neither more output nor an end of it.
  Error RedirectStandardStreams();

  // The write ends of the pipes, for code that writes to them directly.
  int StdoutWriteFd() const { return out_write_; }
  int StderrWriteFd() const { return err_write_; }

  // The `plugin.GRPCStdio` service.
  grpc::Service* service() { return &service_; }

  // Stops both readers and ends the calls that wait for a chunk. Idempotent.
  void Close();

 private:
  class Stream;
  class Service : public plugin::GRPCStdio::CallbackService {
   public:
    explicit Service(StdioRelay* relay) : relay_(relay) {}
    grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(grpc::CallbackServerContext* context,
                                                             const google::protobuf::Empty* request) override;

   private:
    StdioRelay* const relay_;
  };

  explicit StdioRelay(Logger logger) : logger_(std::move(logger)), service_(this) {}
  void ReadLoop(int fd, plugin::StdioData::Channel channel);
  // Hands one chunk to one waiting call; false once the relay is closed.
  bool HandOver(plugin::StdioData::Channel channel, const char* data, size_t size);

  // Stream callbacks, all under mu_ for the stream's state.
  void StreamStarted(Stream* stream);
  void StreamWriteDone(Stream* stream, bool ok);
  void StreamCancelled(Stream* stream);

  const Logger logger_;
  Service service_;
  int out_read_ = -1, out_write_ = -1, err_read_ = -1, err_write_ = -1;
  int wake_read_ = -1, wake_write_ = -1;  // wakes the readers on Close()
  int saved_stdout_ = -1;                 // the host's standard output, kept open
  std::thread out_reader_, err_reader_;

  Mutex mu_;
  CondVar idle_changed_;
  std::deque<Stream*> idle_ GUARDED_BY(mu_);  // calls waiting for a chunk, oldest first
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quarnix

#endif  // QUARNIX_HOST_SERVING_STDIO_RELAY_H_
