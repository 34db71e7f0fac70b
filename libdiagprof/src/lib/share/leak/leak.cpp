// The leak tracker's switch and what each hook records. States: never
// enabled (no table), recording (hooks set), force-stopped (hooks removed
// because a table filled up, data kept for the reports) and disabled (hooks
// removed, table cleared). A table is cleared only once no hook that saw
// tracking on is still running, so a reset under load starts from zero.
#include "leak/leak.hpp"

#include <strings.h>
#include <sys/mman.h>

#include "leak/leak_atomic.hpp"
#include "leak/leak_threads.hpp"

namespace qvprof {

int RPC_CNT = 8;

Leak* Leak::_leak = nullptr;
bool Leak::_enabled = false;
bool Leak::_fstopped = false;
Mutex Leak::_lock(true);
unsigned long Leak::_sample_bytes = 0;
unsigned int Leak::_late_frees[Leak::LATE_FREE_GROUPS];

namespace {

// The next gap between samples: exponential with the mean set, at least 1.
long sample_gap() {
  unsigned long x = leak_sample_random;
  if (x == 0) x = reinterpret_cast<unsigned long>(&leak_sample_random) ^ 0x9e3779b97f4a7c15ul;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  leak_sample_random = x;
  double uniform = static_cast<double>((x * 0x2545f4914f6cdd1dul) >> 11) * 0x1.0p-53;  // [0, 1)
  double gap = -__builtin_log1p(-uniform) * static_cast<double>(Leak::sample_bytes());
  return gap < 1 ? 1 : (gap > 0x1p62 ? 0x4000000000000000l : static_cast<long>(gap));
}

}  // namespace

// A countdown of bytes per thread, restarted with a fresh gap after each
// sample. The gaps are memoryless, so a countdown left from before a reset
// stays valid.
bool leak_take_sample(unsigned long size) {
  if (leak_sample_skips(size)) return false;
  long& countdown = leak_countdown();
  if (countdown <= 0) {  // the thread's first allocation
    countdown = sample_gap();
    if (leak_sample_skips(size)) return false;
  }
  countdown = sample_gap();
  return true;
}

namespace {

// Hooks are off and no hook is still running: the table can be cleared.
void quiesce_and_clear() {
  leak_wait_for_hooks();
  Leak::_leak->clear();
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
    leak_prepare_hook_waits();
    quiesce_and_clear();                                    // hooks of a force stop may still be finishing
    __atomic_store_n(&_fstopped, false, __ATOMIC_SEQ_CST);  // a full barrier
    register_hooks();
  } else if (_enabled && !on) {
    unregister_hooks();
    quiesce_and_clear();
  }
}

void Leak::set_sample_bytes(unsigned long bytes) {
  MutexLocker locker(_lock);
  if (bytes == sample_bytes()) return;
  bool recording = _enabled;
  if (recording) {
    unregister_hooks();
    quiesce_and_clear();
  }
  __atomic_store_n(&_sample_bytes, bytes, __ATOMIC_RELAXED);
  if (recording) register_hooks();
}

void Leak::reset() {
  set_enabled(false);
  set_enabled(true);
}

void Leak::force_stop() {
  unregister_hooks();
  __atomic_store_n(&_fstopped, true, __ATOMIC_RELEASE);
}

// Hooks already running may still take the depth they saw.
bool Leak::set_rpc_cnt(int n) {
  if (n < 1 || n > LeakSite::MAX_FRAMES) return false;
  MutexLocker locker(_lock);
  __atomic_store_n(&RPC_CNT, n, __ATOMIC_RELAXED);
  update_exact_table();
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

// realloc(p, 0) frees p and answers null; any other null answer failed and
// left the old block as it was.
void Leak::realloc(void* old, unsigned long size, void* result, long pc, long fp) {
  if (result == nullptr) {
    if (size == 0) free(old, pc, fp);
    return;
  }
  free(old, pc, fp);
  malloc(size, result, pc, fp);
}

// A failed mapping (MAP_FAILED) maps nothing.
void Leak::mmap(unsigned long length, unsigned long address, long pc, long fp) {
  if (!leak_maybe_recording() || length == 0 || address == reinterpret_cast<unsigned long>(MAP_FAILED)) return;
  LeakHookScope scope;
  Leak* table = scope.table();
  if (table == nullptr) return;
  PageKind kind(address, length);
  LeakSite* site = table->current_site(kind.type, pc, fp);
  if (site == nullptr) return;
  for (unsigned long offset = 0; offset < length; offset += kind.size)
    table->alloc(kind.type, kind.id(address + offset), site, kind.size);
}

// Every unmap comes here, of files and of memory mapped before tracking
// began too: a page without a record is a miss only inside a mapping the
// tracker saw.
void Leak::munmap(unsigned long length, unsigned long address) {
  if (!leak_maybe_recording()) return;
  LeakHookScope scope;
  Leak* table = scope.table();
  if (table == nullptr) return;
  PageKind kind(address, length);
  for (unsigned long offset = 0; offset < length; offset += kind.size)
    if (!table->dealloc(kind.type, kind.id(address + offset)) && table->mapped_here(address + offset))
      leak_add(&table->_dealloc_misses[kind.type - TYPE_MALLOC], 1);
}

void Leak::mremap(unsigned long length, unsigned long old_address, unsigned long new_address, long pc, long fp) {
  if (!leak_maybe_recording() || length == 0) return;
  LeakHookScope scope;
  Leak* table = scope.table();
  if (table == nullptr) return;
  PageKind kind(old_address, length);
  LeakSite* site = table->current_site(kind.type, pc, fp);
  if (site == nullptr) return;
  for (unsigned long offset = 0; offset < length; offset += kind.size) {
    table->dealloc(kind.type, kind.id(old_address + offset));
    table->alloc(kind.type, kind.id(new_address + offset), site, kind.size);
  }
}

}  // namespace qvprof
