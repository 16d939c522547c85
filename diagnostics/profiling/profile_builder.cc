/*
 * Assembles a pprof profile message and compresses it. The constructor writes the value kinds and
 * the code mappings; each AddSample then turns its addresses into location IDs, and Location names
 * the function of an address the first time it is seen. Strings, locations and functions are
 * stored once each and referred to by number, through the tables in State. Build serializes the
 * message and passes it to Gzip.
 */
#include "diagnostics/profiling/profile_builder.h"

#include <zlib.h>

#include <unordered_map>

#include "diagnostics/profiling/symbolizer.h"
#include "perftools/profiles/profile.pb.h"

namespace quarnix::profiling {

struct ProfileBuilder::State {
  perftools::profiles::Profile profile;
  // Text to its index in the profile's string table; the two grow together, so only String may add
  // to either.
  std::unordered_map<std::string, int64_t> strings;
  std::unordered_map<uintptr_t, uint64_t> locations;                      // looked-up address -> location ID
  std::unordered_map<std::string, uint64_t> functions;                    // name -> function ID
  const std::vector<CodeMapping>& mappings = TheSymbolizer().mappings();  // fixed once built

  // The index is the table's size before the insertion: the first text gets 0, the second 1, and a
  // repeated text gets its old index back.
  int64_t String(const std::string& text) {
    auto [it, added] = strings.emplace(text, static_cast<int64_t>(strings.size()));
    if (added) profile.add_string_table(text);
    return it->second;
  }

  // The result is the index plus 1, matching the IDs that the constructor gives in the same order.
  // 0 stands for no mapping; `limit` itself is outside the range.
  uint64_t MappingId(uintptr_t address) const {
    for (size_t i = 0; i < mappings.size(); ++i) {
      if (address >= mappings[i].start && address < mappings[i].limit) return i + 1;
    }
    return 0;
  }

  uint64_t Location(uintptr_t address) {
    // IDs start at 1, because pprof reserves 0.
    auto [it, added] = locations.emplace(address, locations.size() + 1);
    if (!added) return it->second;
    perftools::profiles::Location* location = profile.add_location();
    location->set_id(it->second);
    location->set_address(address);
    location->set_mapping_id(MappingId(address));
    std::optional<FunctionSymbol> symbol = TheSymbolizer().Lookup(address);
    const std::string name = symbol ? symbol->name : "";
    // Without a name the location keeps its bare address and gets no line entry.
    if (!name.empty()) {
      // Several addresses in one function give several locations that share one function entry.
      auto [fn, fn_added] = functions.emplace(name, functions.size() + 1);
      if (fn_added) {
        perftools::profiles::Function* function = profile.add_function();
        function->set_id(fn->second);
        function->set_name(String(name));
        function->set_system_name(String(name));
        function->set_filename(String(symbol->file));
      }
      location->add_line()->set_function_id(fn->second);
    }
    return it->second;
  }
};

ProfileBuilder::ProfileBuilder(std::vector<ValueKind> kinds, ValueKind period_kind, int64_t period)
    : state_(std::make_unique<State>()) {
  // Must come before any other String call: it takes index 0, which is what an unset string field
  // reads as.
  state_->String("");
  for (const ValueKind& kind : kinds) {
    perftools::profiles::ValueType* type = state_->profile.add_sample_type();
    type->set_type(state_->String(kind.type));
    type->set_unit(state_->String(kind.unit));
  }
  // Without a period type, `period` is ignored.
  if (!period_kind.type.empty()) {
    state_->profile.mutable_period_type()->set_type(state_->String(period_kind.type));
    state_->profile.mutable_period_type()->set_unit(state_->String(period_kind.unit));
    state_->profile.set_period(period);
  }
  for (size_t i = 0; i < state_->mappings.size(); ++i) {
    const CodeMapping& m = state_->mappings[i];
    perftools::profiles::Mapping* mapping = state_->profile.add_mapping();
    mapping->set_id(i + 1);
    mapping->set_memory_start(m.start);
    mapping->set_memory_limit(m.limit);
    mapping->set_file_offset(m.file_offset);
    mapping->set_filename(state_->String(m.file));
    // Tells pprof that the names are already here, so that it need not look for the binary.
    mapping->set_has_functions(true);
  }
}

ProfileBuilder::~ProfileBuilder() = default;

// The values must come in the order of the constructor's kinds; their number is not checked here.
void ProfileBuilder::AddSample(std::span<const uintptr_t> stack, std::span<const int64_t> values,
                               const std::vector<SampleLabel>& labels, bool exact_leaf) {
  perftools::profiles::Sample* sample = state_->profile.add_sample();
  for (size_t i = 0; i < stack.size(); ++i) {
    // A return address points past its call, maybe into the next function:
    // look the call itself up.
    const uintptr_t address = (i == 0 && exact_leaf) || stack[i] == 0 ? stack[i] : stack[i] - 1;
    // The adjusted address is what gets stored: a return address 0x401005 becomes a location at
    // 0x401004. A 0 stays 0, where subtracting would wrap around.
    sample->add_location_id(state_->Location(address));
  }
  for (int64_t value : values) sample->add_value(value);
  for (const SampleLabel& label : labels) {
    perftools::profiles::Label* l = sample->add_label();
    l->set_key(state_->String(label.key));
    l->set_str(state_->String(label.text));
  }
}

void ProfileBuilder::SetTime(int64_t time_nanos, int64_t duration_nanos) {
  state_->profile.set_time_nanos(time_nanos);
  state_->profile.set_duration_nanos(duration_nanos);
}

void ProfileBuilder::SetDefaultKind(const std::string& type) {
  // A type already given to the constructor gets the same string index here, which is how a reader
  // matches the two.
  state_->profile.set_default_sample_type(state_->String(type));
}

std::string ProfileBuilder::Build() { return Gzip(state_->profile.SerializeAsString()); }

std::string Gzip(std::string_view data) {
  z_stream stream{};
  // 15 window bits, +16 for the gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  // deflateBound gives the most that the output can need, so the single deflate call below can
  // finish without a loop for more space.
  std::string out(deflateBound(&stream, data.size()), '\0');
  // zlib declares the input pointer non-const but does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Cuts the buffer from the bound down to the bytes written.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace quarnix::profiling
