/*
 * Gathers log entries in pending_ and turns them into write(2) calls. Write and WriteRecord both
 * go through Add, which appends an entry under mu_ and then either leaves it to the flusher thread
 * or calls Flush itself. Flush swaps the batch out, renders it entry by entry and hands the lines
 * to WriteOut. Where both locks are held, write_mu_ is taken before mu_.
 */
#include "diagnostics/log_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/trace_events.h"

namespace quarnix {

BatchedLineWriter::BatchedLineWriter(int fd, std::chrono::milliseconds delay, size_t max_pending)
    : fd_(fd), delay_(delay), max_pending_(max_pending) {}

BatchedLineWriter::~BatchedLineWriter() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  armed_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  // The flusher returns without a last flush once it sees stopping_, so what it left is written
  // here, after the join.
  Flush();
}

void BatchedLineWriter::Write(std::string_view lines, bool now) { Add(lines, nullptr, now); }

void BatchedLineWriter::WriteRecord(std::string_view record, RecordRenderer render) { Add(record, render, false); }

void BatchedLineWriter::Add(std::string_view payload, RecordRenderer render, bool now) {
  const EntryHeader header{payload.size(), render};
  {
    MutexLock lock(mu_);
    if (pending_.capacity() == 0) pending_.reserve(max_pending_);
    pending_.append(reinterpret_cast<const char*>(&header), sizeof header);
    pending_.append(payload);
    if (!now && pending_.size() <= max_pending_) {
      if (armed_) return;  // the flusher already has this batch in hand
      if (!flusher_started_ && !flusher_failed_) {
        try {
          flusher_ = std::thread([this] { FlusherLoop(); });
          flusher_started_ = true;
        } catch (...) {
          // The entry is already in pending_, so the Flush below still writes it; later lines
          // don't try again.
          flusher_failed_ = true;
        }
      }
      if (flusher_started_) {
        armed_ = true;
        armed_cv_.notify_one();
        return;
      }
    }
  }
  // mu_ is released by now: Flush takes write_mu_ first, and waiting for that with mu_ held could
  // deadlock with a running flush.
  Flush();
}

void BatchedLineWriter::Flush() {
  TraceScope trace("log flush");
  // Taken before the swap, so a later batch can't overtake this one. mu_ is held for the swap
  // only, and other threads can add entries during the write.
  MutexLock writing(write_mu_);
  {
    MutexLock lock(mu_);
    armed_ = false;
    if (pending_.empty()) return;
    writing_.swap(pending_);
  }
  if (rendered_.capacity() == 0) rendered_.reserve(2 * max_pending_);  // lines outgrow their records
  std::string_view entries = writing_;
  while (!entries.empty()) {
    EntryHeader header;
    // Payloads have any length, so a header may lie unaligned and is copied out.
    std::memcpy(&header, entries.data(), sizeof header);
    const std::string_view payload = entries.substr(sizeof header, header.size);
    entries.remove_prefix(sizeof header + header.size);
    if (header.render == nullptr) {
      rendered_.append(payload);
    } else {
      header.render(payload, rendered_);
    }
  }
  WriteOut(rendered_);
  // One outsized record must not keep its memory for good.
  writing_.clear();
  rendered_.clear();
  if (writing_.capacity() > 2 * max_pending_) {
    writing_.shrink_to_fit();
    writing_.reserve(max_pending_);
  }
  if (rendered_.capacity() > 4 * max_pending_) {
    rendered_.shrink_to_fit();
    rendered_.reserve(2 * max_pending_);
  }
}

void BatchedLineWriter::FlusherLoop() {
  for (;;) {
    {
      MutexLock lock(mu_);
      armed_cv_.wait(lock, [this]() REQUIRES(mu_) { return armed_ || stopping_; });
      // Let the batch gather; records keep arriving without waking us.
      if (armed_cv_.wait_for(lock, delay_, [this]() REQUIRES(mu_) { return stopping_; })) return;
    }
    Flush();
  }
}

void BatchedLineWriter::WriteOut(std::string_view batch) const {
  if (fd_ < 0) return;
  while (!batch.empty()) {
    // The longest run of whole lines within one atomic write, or else the
    // one line that is longer.
    size_t end = batch.size();
    if (end > kAtomicWrite) {
      // The search starts at index 4095, so a line feed there gives end = 4096, just within the
      // limit. If none is found, the first line is longer and goes out whole.
      const size_t last_end = batch.rfind('\n', kAtomicWrite - 1);
      if (last_end != std::string_view::npos) {
        end = last_end + 1;
      } else {
        const size_t line_end = batch.find('\n', kAtomicWrite);
        end = line_end == std::string_view::npos ? batch.size() : line_end + 1;
      }
    }
    std::string_view piece = batch.substr(0, end);
    batch.remove_prefix(end);
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a closed reader or a full disk: the rest is lost
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
  }
}

}  // namespace quarnix
