/*
 * Maps program addresses to demangled function names using the ELF files loaded into the process.
 * The constructor walks the loaded objects once and records their executable segments; symbols are
 * read later, object by object, when Lookup or SymbolCount first needs them. Lookup finds the
 * object by segment, subtracts its bias and searches its sorted symbols. Both methods hold mu_
 * while they load or search.
 */
#include "diagnostics/profiling/symbolizer.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quarnix::profiling {

namespace {

struct SymbolEntry {
  uintptr_t start;  // link address
  uintptr_t size;
  std::string name;
};

// The function symbols of an ELF file (its .symtab, else its .dynsym).
void ReadSymbols(const std::string& file, std::vector<SymbolEntry>& out);

}  // namespace

struct Symbolizer::Object {
  std::string file;
  // Subtracting it turns a runtime address into the one the symbols use: 0x555555555139 with bias
  // 0x555555554000 gives 0x1139.
  uintptr_t bias = 0;                                     // load address minus link address
  std::vector<std::pair<uintptr_t, uintptr_t>> segments;  // executable [start, limit)
  bool loaded = false;
  std::vector<SymbolEntry> symbols;  // sorted by start
};

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that is not mangled, such as main, gives a nonzero status and is returned unchanged.
  if (status != 0 || demangled == nullptr) return name;
  std::string result(demangled);
  std::free(demangled);
  return result;
}

Symbolizer::Symbolizer() {
  dl_iterate_phdr(
      // Runs while the constructor does, before anything else sees objects_.
      [](dl_phdr_info* info, size_t, void* data) NO_THREAD_SAFETY_ANALYSIS {
        auto* self = static_cast<Symbolizer*>(data);
        auto object = std::make_unique<Object>();
        object->file = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "";
        // The main program is visited first, so a nameless object met when the list already has
        // entries is a different one and is skipped.
        if (object->file.empty()) {
          // The executable (or the vDSO, which has no file to read).
          if (!self->objects_.empty()) return 0;
          char path[4096];
          const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
          if (n <= 0) return 0;
          object->file.assign(path, static_cast<size_t>(n));
        }
        object->bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          object->segments.emplace_back(start, start + ph.p_memsz);
          self->mappings_.push_back(CodeMapping{start, start + ph.p_memsz, ph.p_offset, object->file});
        }
        // An object without executable segments could never match an address. Returning 0 keeps
        // the iteration going.
        if (!object->segments.empty()) self->objects_.push_back(std::move(object));
        return 0;
      },
      this);
}

Symbolizer::Object* Symbolizer::ObjectFor(uintptr_t address) {
  for (auto& object : objects_) {
    for (const auto& [start, limit] : object->segments) {
      if (address >= start && address < limit) return object.get();
    }
  }
  return nullptr;
}

void Symbolizer::Load(Object& object) {
  if (object.loaded) return;
  // Set before reading, so a file that cannot be read is tried once and then counts as having no
  // symbols.
  object.loaded = true;
  ReadSymbols(object.file, object.symbols);
  std::sort(object.symbols.begin(), object.symbols.end(),
            [](const SymbolEntry& a, const SymbolEntry& b) { return a.start < b.start; });
}

std::optional<FunctionSymbol> Symbolizer::Lookup(uintptr_t address) {
  MutexLock lock(mu_);
  Object* object = ObjectFor(address);
  if (object == nullptr) return std::nullopt;
  Load(*object);
  const uintptr_t link_address = address - object->bias;
  // Finds the first symbol starting after the address; the one before it is the candidate. With
  // starts 0x1000 and 0x1040, address 0x1010 stops at 0x1040 and steps back to 0x1000. If the
  // first symbol already starts later, there is no candidate.
  auto it = std::upper_bound(object->symbols.begin(), object->symbols.end(), link_address,
                             [](uintptr_t a, const SymbolEntry& e) { return a < e.start; });
  if (it == object->symbols.begin()) return std::nullopt;
  --it;
  // A symbol of size 0 has no known end, so it is taken to reach up to the next one. With a size
  // the end is exclusive: start 0x1040 and size 0x20 cover 0x105f but not 0x1060.
  if (it->size != 0 && link_address >= it->start + it->size) return std::nullopt;
  return FunctionSymbol{Demangle(it->name.c_str()), object->file};
}

size_t Symbolizer::SymbolCount() {
  MutexLock lock(mu_);
  size_t count = 0;
  for (auto& object : objects_) {
    Load(*object);
    count += object->symbols.size();
  }
  return count;
}

Symbolizer& TheSymbolizer() {
  // Never deleted, so it remains usable while static objects are destroyed at exit.
  static Symbolizer* symbolizer = new Symbolizer();
  return *symbolizer;
}

namespace {

void ReadSymbols(const std::string& file, std::vector<SymbolEntry>& out) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
    ::close(fd);
    return;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  const auto* base = static_cast<const unsigned char*>(map);
  const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
  const bool valid = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
                     eh->e_shentsize == sizeof(ElfW(Shdr)) && eh->e_shoff + eh->e_shnum * sizeof(ElfW(Shdr)) <= size;
  if (valid) {
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
    const ElfW(Shdr)* table = nullptr;
    // A stripped file usually keeps .dynsym, so the second pass runs when the first found no
    // .symtab.
    for (int pass = 0; pass < 2 && table == nullptr; ++pass) {
      const uint32_t wanted = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
      for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type == wanted) table = &sections[i];
      }
    }
    if (table != nullptr && table->sh_link < eh->e_shnum && table->sh_offset + table->sh_size <= size) {
      // In a symbol table's header, sh_link is the index of the section holding its names.
      const ElfW(Shdr)& strings = sections[table->sh_link];
      const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(base + table->sh_offset);
      const size_t count = table->sh_size / sizeof(ElfW(Sym));
      for (size_t i = 0; i < count && strings.sh_offset + strings.sh_size <= size; ++i) {
        const ElfW(Sym)& sym = symbols[i];
        const int type = ELF64_ST_TYPE(sym.st_info);
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_value == 0 || sym.st_name >= strings.sh_size) {
          continue;
        }
        const char* name = reinterpret_cast<const char*>(base + strings.sh_offset + sym.st_name);
        // Bounds the scan at the end of the string table in case a name has no terminator. The
        // string made from it is a copy, since the mapping goes away below.
        const size_t limit = strings.sh_size - sym.st_name;
        out.push_back({sym.st_value, sym.st_size, std::string(name, strnlen(name, limit))});
      }
    }
  }
  ::munmap(map, size);
}

}  // namespace

}  // namespace quarnix::profiling
