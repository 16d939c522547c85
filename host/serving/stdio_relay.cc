/*
 * Carries output from two pipes to gRPC streaming calls. A reader thread reads a chunk, takes the
 * oldest waiting call from idle_ and starts a write on it; when the write is done the call rejoins
 * the end of the queue. Whoever moves a call to kFinished under mu_ also calls Finish on it after
 * unlocking, which keeps Finish to once per call. Close ends the idle calls, then wakes and joins
 * the readers; a call in the middle of a write is ended by its own write callback.
 */
#include "host/serving/stdio_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>

#include "base/happens_before.h"

namespace quarnix {

// One StreamStdio call. Its state is under the relay's mutex; the
// reactor deletes itself when the RPC layer is done with it.
class StdioRelay::Stream : public grpc::ServerWriteReactor<plugin::StdioData> {
 public:
  // kIdle means the call waits in idle_; kWriting means one write is under way and the call is out
  // of the queue.
  enum class State { kIdle, kWriting, kFinished };

  // gRPC calls the reactor's methods on threads of its own.
  explicit Stream(StdioRelay* relay) : relay_(relay) {
    relay_->StreamStarted(this);
    QUARNIX_HAPPENS_BEFORE(this);
  }

  void OnWriteDone(bool ok) override {
    QUARNIX_HAPPENS_AFTER(this);
    relay_->StreamWriteDone(this, ok);
  }
  void OnCancel() override {
    QUARNIX_HAPPENS_AFTER(this);
    relay_->StreamCancelled(this);
  }
  void OnDone() override {
    QUARNIX_HAPPENS_AFTER(this);
    delete this;
  }

  void send(plugin::StdioData::Channel channel, const char* data, size_t size) {
    message_.set_channel(channel);
    // set_data copies, so the reader can reuse its buffer at once; message_ itself must stay
    // untouched until OnWriteDone.
    message_.set_data(data, size);
    QUARNIX_HAPPENS_BEFORE(this);
    StartWrite(&message_);
  }

  // For the relay's methods, which hold their own mu_: the analysis cannot
  // see that it is this stream's relay_->mu_ (debug builds check).
  void HeldBy([[maybe_unused]] const StdioRelay* relay) const ASSERT_CAPABILITY(relay_->mu_) {
    assert(relay == relay_);
  }

  State state GUARDED_BY(relay_->mu_) = State::kIdle;
  bool cancelled GUARDED_BY(relay_->mu_) = false;

 private:
  StdioRelay* const relay_;
  plugin::StdioData message_;  // the chunk being written
};

grpc::ServerWriteReactor<plugin::StdioData>* StdioRelay::Service::StreamStdio(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  return new Stream(relay_);
}

Result<std::unique_ptr<StdioRelay>> StdioRelay::Create(Logger logger) {
  // An early return destroys the relay, which closes the pipes made so far and skips descriptors
  // still at -1.
  std::unique_ptr<StdioRelay> relay(new StdioRelay(std::move(logger)));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  relay->out_read_ = fds[0];
  relay->out_write_ = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  relay->err_read_ = fds[0];
  relay->err_write_ = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  relay->wake_read_ = fds[0];
  relay->wake_write_ = fds[1];
  return relay;
}

StdioRelay::~StdioRelay() {
  Close();
  for (int fd : {out_read_, out_write_, err_read_, err_write_, wake_read_, wake_write_, saved_stdout_}) {
    if (fd >= 0) ::close(fd);
  }
}

void StdioRelay::StartReaders() {
  out_reader_ = std::thread([this] { ReadLoop(out_read_, plugin::StdioData::STDOUT); });
  err_reader_ = std::thread([this] { ReadLoop(err_read_, plugin::StdioData::STDERR); });
}

Error StdioRelay::RedirectStandardStreams() {
  // Text still in the stdio buffers belongs to the old outputs; unflushed, it would later come out
  // in the pipes.
  std::fflush(stdout);
  std::fflush(stderr);
  saved_stdout_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (saved_stdout_ < 0) return Error::FromErrno(errno, "dup stdout");
  if (::dup2(out_write_, 1) < 0) return Error::FromErrno(errno, "redirect stdout");
  if (::dup2(err_write_, 2) < 0) return Error::FromErrno(errno, "redirect stderr");
  return Error();
}

void StdioRelay::Close() {
  std::deque<Stream*> waiting;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(idle_);
    for (Stream* s : waiting) {
      s->HeldBy(this);
      s->state = Stream::State::kFinished;
    }
  }
  // A reader can be blocked in two places: in HandOver on this condition variable, or in poll,
  // which the byte written below ends.
  idle_changed_.notify_all();
  for (Stream* s : waiting) {
    QUARNIX_HAPPENS_BEFORE(s);
    s->Finish(grpc::Status::OK);
  }
  if (wake_write_ >= 0) {
    // Nobody reads this byte, so the wake pipe stays readable and one write stops both readers.
    const char b = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_write_, &b, 1);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void StdioRelay::ReadLoop(int fd, plugin::StdioData::Channel channel) {
  char buf[kStdioChunkSize];
  while (true) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger_.Warn("error copying stdio data, stopping copy", {"err", Error::FromErrno(errno, "poll")});
      return;
    }
    if (fds[1].revents != 0) return;  // Close()
    // 2500 bytes waiting in the pipe come out as chunks of 1024, 1024 and 452.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      logger_.Debug("stdio EOF, exiting copy loop");
      return;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logger_.Warn("error copying stdio data, stopping copy", {"err", Error::FromErrno(errno, "read")});
      return;
    }
    if (!HandOver(channel, buf, static_cast<size_t>(n))) return;
  }
}

// Returns when the write has started, not when it is finished. With a single call open, the next
// chunk waits until that call is back in idle_. On close the chunk in hand is dropped.
bool StdioRelay::HandOver(plugin::StdioData::Channel channel, const char* data, size_t size) {
  Stream* taker = nullptr;
  {
    MutexLock lock(mu_);
    idle_changed_.wait(lock, [this]() REQUIRES(mu_) { return closed_ || !idle_.empty(); });
    if (closed_) return false;
    taker = idle_.front();
    idle_.pop_front();
    taker->HeldBy(this);
    taker->state = Stream::State::kWriting;
  }
  // While writing, only OnWriteDone can finish the call, so `taker` stays valid.
  taker->send(channel, data, size);
  return true;
}

void StdioRelay::StreamStarted(Stream* stream) {
  {
    MutexLock lock(mu_);
    stream->HeldBy(this);
    // A call that arrives after Close() must be finished here: Close() has already emptied idle_
    // and would not see it.
    if (!closed_) {
      idle_.push_back(stream);
      idle_changed_.notify_all();
      return;
    }
    stream->state = Stream::State::kFinished;
  }
  QUARNIX_HAPPENS_BEFORE(stream);
  stream->Finish(grpc::Status::OK);
}

void StdioRelay::StreamWriteDone(Stream* stream, bool ok) {
  grpc::Status status;
  {
    MutexLock lock(mu_);
    stream->HeldBy(this);
    if (ok && !stream->cancelled && !closed_) {
      stream->state = Stream::State::kIdle;
      idle_.push_back(stream);
      idle_changed_.notify_all();
      return;
    }
    stream->state = Stream::State::kFinished;
    // A cancelled call ends with OK, as does a successful write that meets Close(); only a failed
    // write on a call that was not cancelled reports an error.
    if (!ok && !stream->cancelled) {
      status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send stdio data");
    }
  }
  QUARNIX_HAPPENS_BEFORE(stream);
  stream->Finish(status);
}

void StdioRelay::StreamCancelled(Stream* stream) {
  {
    MutexLock lock(mu_);
    stream->HeldBy(this);
    stream->cancelled = true;
    if (stream->state != Stream::State::kIdle) return;  // OnWriteDone finishes a writing call
    // kIdle guarantees that find succeeds. Taking the call out of the queue keeps a reader from
    // writing to a finished call.
    idle_.erase(std::find(idle_.begin(), idle_.end(), stream));
    stream->state = Stream::State::kFinished;
  }
  QUARNIX_HAPPENS_BEFORE(stream);
  stream->Finish(grpc::Status::OK);
}

}  // namespace quarnix
