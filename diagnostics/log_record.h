// The compact form of a log record: what a logging thread hands to the
// process's log stream when the record's line is to be made later, on the
// thread that writes the batch (see BatchedLineWriter::WriteRecord), and the
// making of that line.
//
// Only records whose members already stand in key order take this form: no
// fixed pairs, and the call's keys are texts that sort after the "@" members,
// each after the one before. Their texts are copied as they are, since
// escaping them is the costly part, and their other values are already in
// their JSON form. Native byte order; the form never leaves the process.
//
// Thread-safety: pure functions of their arguments, thread-safe.
#ifndef QUARNIX_DIAGNOSTICS_LOG_RECORD_H_
#define QUARNIX_DIAGNOSTICS_LOG_RECORD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "diagnostics/log.h"

namespace quarnix {

// Appends the members of a record up to its timestamp's end, without the
// closing brace: {"@level":"info","@message":"...","@timestamp":"..."
// The timestamp is that of `unix_nanos` at `offset` seconds east of UTC, or
// in the local zone without it.
void AppendRecordHead(std::string& line, LogLevel level, std::string_view message, int64_t unix_nanos,
                      std::optional<long> offset);

// Writes the compact form of an in-order record into `out` (replacing what
// it held). False, with `out` in no useful state, when a value has no JSON
// form.
bool EncodeRecord(std::string& out, LogLevel level, std::string_view message, int64_t unix_nanos,
                  std::optional<long> offset, std::span<const LogValue> pairs);

// Appends the line of a record that EncodeRecord wrote, line feed included.
void RenderRecord(std::string_view record, std::string& out);

}  // namespace quarnix

#endif  // QUARNIX_DIAGNOSTICS_LOG_RECORD_H_
