// The leak tracker's switch and what each hook records. States: never
// enabled (no table), recording (hooks set), force-stopped (hooks removed
// because a table filled up, data kept for the reports) and disabled (hooks
// removed, table cleared).
#include "leak/leak.hpp"

#include <strings.h>
#include <sys/mman.h>

#include "leak/leak_atomic.hpp"

namespace qvprof {

int RPC_CNT = 8;

Leak* Leak::_leak = nullptr;
bool Leak::_enabled = false;
bool Leak::_fstopped = false;
Mutex Leak::_lock(true);

namespace {

// The table while recording, else null; the switch is read (with acquire
// order) before the table.
Leak* recording_table() {
  if (!__atomic_load_n(&Leak::_enabled, __ATOMIC_ACQUIRE)) return nullptr;
  return __atomic_load_n(&Leak::_leak, __ATOMIC_ACQUIRE);
}

// Mappings whose address and length are whole 2 MiB pages are counted in
// those; every other one in 4 KiB pages.
struct PageKind {
  int type;
  unsigned long size;

  PageKind(unsigned long address, unsigned long length) {
    bool large = ((address | length) & (Leak::LARGE_PAGE - 1)) == 0;
    type = large ? Leak::TYPE_MMAP_2M : Leak::TYPE_MMAP_4K;
    size = large ? Leak::LARGE_PAGE : Leak::SMALL_PAGE;
  }
  unsigned long id(unsigned long address) const {
    return type == Leak::TYPE_MMAP_2M ? Leak::large_pg_to_id(address) : Leak::small_pg_to_id(address);
  }
};

const char* const TYPE_NAMES[] = {"malloc", "mmap_2m", "mmap_4k", "all"};

}  // namespace

void Leak::set_enabled(bool on) {
  MutexLocker locker(_lock);
  if (!_enabled && on) {
    if (_leak == nullptr) {
      Leak* table = create_table();
      if (table == nullptr) return;
      __atomic_store_n(&_leak, table, __ATOMIC_RELEASE);
    }
    _leak->clear();
    __atomic_store_n(&_fstopped, false, __ATOMIC_SEQ_CST);  // a full barrier
    register_hooks();
  } else if (_enabled && !on) {
    unregister_hooks();
    _leak->clear();
  }
}

void Leak::reset() {
  set_enabled(false);
  set_enabled(true);
}

void Leak::force_stop() {
  unregister_hooks();
  __atomic_store_n(&_fstopped, true, __ATOMIC_RELEASE);
}

bool Leak::set_rpc_cnt(int n) {
  if (n < 1 || n > LeakSite::MAX_FRAMES) return false;
  __atomic_store_n(&RPC_CNT, n, __ATOMIC_RELAXED);
  return true;
}

int Leak::name_to_type(const char* name) {
  if (name == nullptr) return -1;
  for (int type = TYPE_MALLOC; type <= TYPE_ALL; type++)
    if (strcasecmp(name, TYPE_NAMES[type - TYPE_MALLOC]) == 0) return type;
  return -1;
}

const char* Leak::type_to_name(int type) {
  if (type < TYPE_MALLOC || type > TYPE_ALL) {
    should_not_reach_here();
    return "";
  }
  return TYPE_NAMES[type - TYPE_MALLOC];
}

// A failed allocation (null) leaves nothing to track.
void Leak::malloc(unsigned long size, void* pointer, long pc, long fp) {
  Leak* table = recording_table();
  if (table == nullptr || pointer == nullptr) return;
  unsigned long key = reinterpret_cast<unsigned long>(pointer);
  table->prefetch_record(key);
  LeakSite* site = table->current_site(TYPE_MALLOC, pc, fp);
  if (site != nullptr) table->alloc(TYPE_MALLOC, key, site, size);
}

void Leak::free(void* pointer, long, long) {
  unsigned long address = reinterpret_cast<unsigned long>(pointer);
  if (address == 0 || (address & 7) != 0) return;
  Leak* table = recording_table();
  if (table != nullptr) table->dealloc(TYPE_MALLOC, address);
}

void Leak::realloc(void* old, unsigned long size, void* result, long pc, long fp) {
  if (result == nullptr) return;
  free(old, pc, fp);
  malloc(size, result, pc, fp);
}

// A failed mapping (MAP_FAILED) maps nothing.
void Leak::mmap(unsigned long length, unsigned long address, long pc, long fp) {
  Leak* table = recording_table();
  if (table == nullptr || length == 0 || address == reinterpret_cast<unsigned long>(MAP_FAILED)) return;
  PageKind kind(address, length);
  LeakSite* site = table->current_site(kind.type, pc, fp);
  if (site == nullptr) return;
  for (unsigned long offset = 0; offset < length; offset += kind.size)
    table->alloc(kind.type, kind.id(address + offset), site, kind.size);
}

void Leak::munmap(unsigned long length, unsigned long address) {
  Leak* table = recording_table();
  if (table == nullptr) return;
  PageKind kind(address, length);
  for (unsigned long offset = 0; offset < length; offset += kind.size)
    table->dealloc(kind.type, kind.id(address + offset));
}

void Leak::mremap(unsigned long length, unsigned long old_address, unsigned long new_address, long pc, long fp) {
  Leak* table = recording_table();
  if (table == nullptr || length == 0) return;
  PageKind kind(old_address, length);
  LeakSite* site = table->current_site(kind.type, pc, fp);
  if (site == nullptr) return;
  for (unsigned long offset = 0; offset < length; offset += kind.size) {
    table->dealloc(kind.type, kind.id(old_address + offset));
    table->alloc(kind.type, kind.id(new_address + offset), site, kind.size);
  }
}

}  // namespace qvprof
