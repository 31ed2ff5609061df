// SPDX-License-Identifier: Apache-2.0
#include "host/import_slot.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace xanpy {
namespace {

// What dl_iterate_phdr's callback is asked and answers.
struct Search {
  uintptr_t inside = 0;
  const char* symbol = nullptr;
  void* replacement = nullptr;
  int changed = 0;
};

// Whether a segment of `type` of the object of `info` holds the address `at`.
bool in_segment(const struct dl_phdr_info* info, ElfW(Word) type, uintptr_t at) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != type) continue;
    const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (at >= start && at < start + segment.p_memsz) return true;
  }
  return false;
}

// Whether the object of `info` maps the address `at`.
bool maps(const struct dl_phdr_info* info, uintptr_t at) { return in_segment(info, PT_LOAD, at); }

// glibc relocates most pointers of the dynamic section in place; some ports
// leave them as offsets from the load address.
uintptr_t absolute(const struct dl_phdr_info* info, ElfW(Addr) value) {
  return value < info->dlpi_addr ? info->dlpi_addr + value : value;
}

// Whether `at` lies in the object's RELRO segment, which the loader made
// read-only after relocating it (all slots of an object linked with -z now).
bool read_only_after_start(const struct dl_phdr_info* info, uintptr_t at) {
  return in_segment(info, PT_GNU_RELRO, at);
}

// Writes `value` into `slot`, making a read-only page writable for the write.
void write_slot(const struct dl_phdr_info* info, void** slot, void* value) {
  const auto address = reinterpret_cast<uintptr_t>(slot);
  if (!read_only_after_start(info, address)) {
    __atomic_store_n(slot, value, __ATOMIC_SEQ_CST);
    return;
  }
  const uintptr_t page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
  if (mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return;
  __atomic_store_n(slot, value, __ATOMIC_SEQ_CST);
  mprotect(page, page_size, PROT_READ);
}

// Changes the slots of `search->symbol` in the relocations [table, table + bytes).
void redirect_in(const struct dl_phdr_info* info, uintptr_t table, size_t bytes,
                 const ElfW(Sym)* symbols, const char* names, Search* search) {
  const auto* relocation = reinterpret_cast<const ElfW(Rela)*>(table);
  const size_t count = bytes / sizeof(ElfW(Rela));
  for (size_t i = 0; i < count; ++i) {
    const uint32_t type = ELF64_R_TYPE(relocation[i].r_info);
    if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
    const ElfW(Sym)& symbol = symbols[ELF64_R_SYM(relocation[i].r_info)];
    if (std::strcmp(names + symbol.st_name, search->symbol) != 0) continue;
    auto** slot = reinterpret_cast<void**>(info->dlpi_addr + relocation[i].r_offset);
    write_slot(info, slot, search->replacement);
    ++search->changed;
  }
}

int redirect_in_object(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (!maps(info, search->inside)) return 0;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) return 1;
  uintptr_t plt = 0, rela = 0, symbols = 0, names = 0;
  size_t plt_bytes = 0, rela_bytes = 0;
  bool plt_is_rela = true;
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    switch (entry->d_tag) {
      case DT_JMPREL: plt = absolute(info, entry->d_un.d_ptr); break;
      case DT_PLTRELSZ: plt_bytes = entry->d_un.d_val; break;
      case DT_PLTREL: plt_is_rela = entry->d_un.d_val == DT_RELA; break;
      case DT_RELA: rela = absolute(info, entry->d_un.d_ptr); break;
      case DT_RELASZ: rela_bytes = entry->d_un.d_val; break;
      case DT_SYMTAB: symbols = absolute(info, entry->d_un.d_ptr); break;
      case DT_STRTAB: names = absolute(info, entry->d_un.d_ptr); break;
      default: break;
    }
  }
  if (symbols == 0 || names == 0) return 1;
  const auto* symbol_table = reinterpret_cast<const ElfW(Sym)*>(symbols);
  const auto* name_table = reinterpret_cast<const char*>(names);
  if (plt != 0 && plt_is_rela) redirect_in(info, plt, plt_bytes, symbol_table, name_table, search);
  if (rela != 0) redirect_in(info, rela, rela_bytes, symbol_table, name_table, search);
  return 1;
}

// dl_iterate_phdr's callback: pair[0] an address, pair[1] another; answers in
// pair[1] whether the object that maps the first maps the second too.
int maps_both(struct dl_phdr_info* info, size_t, void* data) {
  auto* pair = static_cast<uintptr_t*>(data);
  if (!maps(info, pair[0])) return 0;
  pair[1] = maps(info, pair[1]) ? 1 : 0;
  return 1;
}

}  // namespace

int redirect_import(const void* inside, const char* symbol, void* replacement) {
  // This library's own calls must reach the original: never change its slots.
  uintptr_t pair[2] = {reinterpret_cast<uintptr_t>(inside),
                       reinterpret_cast<uintptr_t>(&redirect_import)};
  dl_iterate_phdr(&maps_both, pair);
  if (pair[1] != 0) return 0;
  Search search;
  search.inside = reinterpret_cast<uintptr_t>(inside);
  search.symbol = symbol;
  search.replacement = replacement;
  dl_iterate_phdr(&redirect_in_object, &search);
  return search.changed;
}

}  // namespace xanpy
