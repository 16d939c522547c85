// BatchedLineWriter: the process's log stream, written in batches.
//
// A record costs its writer a copy into memory; a flusher thread writes
// what has gathered at most `delay` after the first pending line, so a busy
// process makes one write(2) per batch instead of one per record. A line
// given with `now` (warnings and errors) is written at once on the caller's
// thread, together with every line before it, as is everything once more
// than `maxPending` bytes wait: a reader that stops reading slows the
// writers down rather than letting the memory grow.
//
// Lines keep the order in which they were given. Every write(2) ends at a
// line's end and is at most kAtomicWrite bytes unless it is a single longer
// line, so another writer of the same pipe can never split a line that fits
// in one atomic pipe write (PIPE_BUF).
//
// A record may also be handed over unrendered (WriteRecord): a copy of the
// caller's encoding of it, turned into its line when its batch is written,
// on the thread that writes the batch. Then the logging thread pays for the
// copy only, and the rendering runs where it delays no request.
//
// If the flusher thread can't be started, every line is written at once.
//
// Thread-safety: all members may be called from any thread.
#ifndef QUARNIX_DIAGNOSTICS_LOG_OUTPUT_H_
#define QUARNIX_DIAGNOSTICS_LOG_OUTPUT_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace quarnix {

class BatchedLineWriter {
 public:
  static constexpr size_t kAtomicWrite = 4096;  // PIPE_BUF on Linux
  static constexpr std::chrono::milliseconds kDefaultDelay{5};
  static constexpr size_t kDefaultMaxPending = 64 * 1024;

  // Writes to `fd`, which the caller keeps open while the writer is in use.
  // The flusher thread is started with the first batched line.
  explicit BatchedLineWriter(int fd, std::chrono::milliseconds delay = kDefaultDelay,
                             size_t max_pending = kDefaultMaxPending);
  // Stops the flusher and writes what is left. No other call may be running
  // or come later (the process's own writer is never destroyed).
  ~BatchedLineWriter();

  BatchedLineWriter(const BatchedLineWriter&) = delete;
  BatchedLineWriter& operator=(const BatchedLineWriter&) = delete;

  // Appends the line(s) of an encoded record to `out`; see WriteRecord.
  using RecordRenderer = void (*)(std::string_view record, std::string& out);

  // Adds one or more whole lines (each ending with '\n'); with `now`, writes
  // them and everything before them before returning.
  void Write(std::string_view lines, bool now);

  // Adds a record in its caller's encoding; `render` makes its line(s) when
  // the batch is written, in the record's place among the lines. `render`
  // may run on any thread that writes a batch (the flusher, or one that
  // flushes), so it must be thread-safe.
  void WriteRecord(std::string_view record, RecordRenderer render);

  // Writes every line given so far before returning.
  void Flush();

 private:
  // An entry of pending_: this header, then `size` bytes of lines (`render`
  // null) or of an encoded record.
  struct EntryHeader {
    size_t size;
    RecordRenderer render;
  };

  void Add(std::string_view payload, RecordRenderer render, bool now);
  void FlusherLoop();
  // Writes out `batch` in line-aligned pieces; a failed write drops the rest.
  void WriteOut(std::string_view batch) const;

  const int fd_;
  const std::chrono::milliseconds delay_;
  const size_t max_pending_;

  Mutex write_mu_;                              // held while a batch is written; keeps batches in order
  std::string writing_ GUARDED_BY(write_mu_);   // the entries being written
  std::string rendered_ GUARDED_BY(write_mu_);  // their lines; keeps its capacity

  Mutex mu_;
  CondVar armed_cv_;
  std::string pending_ GUARDED_BY(mu_);  // entries, see EntryHeader
  bool armed_ GUARDED_BY(mu_) = false;   // pending_ is due for a flush
  bool flusher_started_ GUARDED_BY(mu_) = false;
  bool flusher_failed_ GUARDED_BY(mu_) = false;  // write everything at once
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread flusher_;
};

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_LOG_OUTPUT_H_
