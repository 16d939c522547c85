// Function names for program addresses, from the ELF symbol tables of the
// executable and of the shared objects loaded into the process, demangled;
// and the executable mappings of those objects, for the profiles.
//
// Each object's symbol table is read on the first lookup of an address
// inside it and kept for the life of the process (objects are never
// unloaded here). Not for signal handlers: lookups read files and allocate.
//
// Thread-safety: one process-wide Symbolizer (TheSymbolizer()); any thread
// may call it.
#ifndef QUARNIX_DIAGNOSTICS_PROFILING_SYMBOLIZER_H_
#define QUARNIX_DIAGNOSTICS_PROFILING_SYMBOLIZER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace quarnix::profiling {

// One executable segment of a loaded object.
struct CodeMapping {
  uintptr_t start = 0;
  uintptr_t limit = 0;
  uintptr_t file_offset = 0;
  std::string file;
};

struct FunctionSymbol {
  std::string name;  // demangled
  std::string file;  // the object that holds it
};

class Symbolizer {
 public:
  Symbolizer();

  // The function holding `address`; nullopt when no symbol covers it.
  std::optional<FunctionSymbol> Lookup(uintptr_t address);
  // The executable segments of the objects loaded when the process's
  // symbolizer was made.
  const std::vector<CodeMapping>& mappings() const { return mappings_; }
  // How many function symbols the loaded objects hold.
  size_t SymbolCount();

 private:
  struct Object;
  Object* ObjectFor(uintptr_t address) REQUIRES(mu_);
  void Load(Object& object);

  std::vector<CodeMapping> mappings_;
  Mutex mu_;
  std::vector<std::unique_ptr<Object>> objects_ GUARDED_BY(mu_);
};

Symbolizer& TheSymbolizer();

// `name` demangled when it is a mangled C++ name, else as it is.
std::string Demangle(const char* name);

}  // namespace quarnix::profiling

#endif  // QUARNIX_DIAGNOSTICS_PROFILING_SYMBOLIZER_H_
