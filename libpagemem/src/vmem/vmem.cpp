/*
 * Serves as the static entry point for virtual memory. It holds a fixed table of up to MAX_SPACES
 * space managers indexed by id: slots are published with release stores and read with acquire
 * loads. Most calls resolve the id through space() and forward to that manager, giving -1 with
 * EINVAL for a bad id. Calls that span spaces walk the table: pretouch, which drains the physical
 * needs-pretouch list into each space's alias maps, and account usage, which combines the PMEM
 * figures with every cache serving the account.
 */
#include "vmem/vmem.hpp"

#include <cerrno>
#include <new>

#include "pmem/pmem.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"
#include "utils/os.hpp"
#include "vmem/vmem_fixedAddressManager.hpp"
#include "vmem/vmem_fixedAddressPageInfo.hpp"
#include "vmem/vmem_page.hpp"
#include "vmem/vmem_spaceManager.hpp"

VMEM_SpaceManager* VMEM::_space_manager[VMEM::MAX_SPACES] = {};
long VMEM::_space_manager_count = 0;
uint64_t VMEM::_initial_commit_size = 0;
const uint64_t VMEM::_max_virtual_address = uint64_t(1) << 47;

namespace {

// An address the host's safe fetch must fail to read.
int* const UNMAPPED_PROBE_ADDRESS = reinterpret_cast<int*>(0xBABE);
const int PROBE_ERROR_VALUE = 0xABC;

// Maps a null address to -1, leaving errno as the callee set it. Any other address is returned as
// its value.
long as_result(void* addr) { return addr == nullptr ? -1 : reinterpret_cast<long>(addr); }

// Fixed-address mappings need the table made at start-up; before it they
// are in the wrong state, EFAULT.
bool fixed_address_table_ready() {
  if (VMEM_FixedAddressPageInfoManager::has_table()) return true;
  errno = EFAULT;
  return false;
}

}  // namespace

int64_t VMEM::initialize(qv_tall_configuration_t* config) {
  _initial_commit_size = config->initial_committed_bytes;
  SafeFetch::initialize_safe_fetch32(config->safe_fetch32);
  // When the host supplies a safe fetch, reading the probe must return the error value. Otherwise
  // the process stops before anything is set up.
  if (SafeFetch::is_safe_fetch32_available() &&
      SafeFetch::safe_fetch32(UNMAPPED_PROBE_ADDRESS, PROBE_ERROR_VALUE) != PROBE_ERROR_VALUE) {
    QV_FATAL("safe_fetch failure?");
  }
  // Steps run in order and the first failure returns -1. PMEM comes last, after kernel info is
  // available.
  if (VMEM_FixedAddressManager::initialize() == -1) return -1;
  if (os::initialize() == -1) return -1;
  return PMEM::initialize(config);
}

VMEM_SpaceManager* VMEM::space(long id) {
  // The count is loaded before the slot, so any slot below it was stored before the count was
  // published. Negative ids, ids past the count and unregistered slots all give EINVAL.
  const long count = __atomic_load_n(&_space_manager_count, __ATOMIC_ACQUIRE);
  VMEM_SpaceManager* found = id >= 0 && id < count ? __atomic_load_n(&_space_manager[id], __ATOMIC_ACQUIRE) : nullptr;
  if (found == nullptr) errno = EINVAL;
  return found;
}

long VMEM::register_space(unsigned long size, unsigned long premapped_size, unsigned long cache_size, bool mirrored,
                          bool cached) {
  const long id = __atomic_load_n(&_space_manager_count, __ATOMIC_ACQUIRE);
  // The count never decreases, so registration fails at MAX_SPACES even after spaces have been
  // unregistered.
  if (id >= MAX_SPACES) return fail(EINVAL);
  log(QV_TALL_LOG_TRACE, "Initializing space");
  VMEM_SpaceManager* created = new (std::nothrow) VMEM_SpaceManager();
  if (created == nullptr) return fail(ENOMEM);
  InternalMemoryUsage::inc_internal_usage(sizeof(VMEM_SpaceManager));
  if (created->initialize(size, _initial_commit_size, premapped_size, cache_size, mirrored, cached) != 0) {
    // The record is not kept, so its bookkeeping goes with it and no id is used.
    ErrnoKeeper keep;
    delete created;
    InternalMemoryUsage::dec_internal_usage(sizeof(VMEM_SpaceManager));
    return -1;
  }
  // The slot is stored before the count, so space() never sees a count that covers an unset slot.
  __atomic_store_n(&_space_manager[id], created, __ATOMIC_RELEASE);
  __atomic_store_n(&_space_manager_count, id + 1, __ATOMIC_RELEASE);
  return id;
}

long VMEM::unregister_space(long id) {
  VMEM_SpaceManager* target = space(id);
  if (target == nullptr) return -1;
  // Live blocks would keep their physical pages with no way to free them.
  if (target->holds_live_blocks()) return fail(EBUSY);
  if (target->unregister() != 0) QV_FATAL("unregistering a space failed");
  // The slot is cleared before the delete and the count stays, so this id is never handed out
  // again.
  __atomic_store_n(&_space_manager[id], static_cast<VMEM_SpaceManager*>(nullptr), __ATOMIC_RELEASE);
  delete target;
  InternalMemoryUsage::dec_internal_usage(sizeof(VMEM_SpaceManager));
  return 0;
}

long VMEM::register_space_alias(long id, void* base, int prot, bool multi_page, bool populate) {
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : target->register_space_alias(base, prot, multi_page, populate);
}

long VMEM::register_space_zone(long id, long zone) {
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : target->register_space_zone(zone);
}

long VMEM::allocate_within_space(long id, long alias, unsigned long len, int account) {
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : as_result(target->allocate(alias, len, account));
}

long VMEM::free_from_space(long id, void* addr, unsigned long len, int account) {
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : target->free(addr, len, account);
}

long VMEM::multimap_within_space(long id, void* addr, unsigned long len, int prot, bool populate) {
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : target->map_alias(addr, len, prot, populate);
}

long VMEM::multimap_between_spaces(long src_id, void* addr, unsigned long len, long dst_id, long dst_alias) {
  VMEM_SpaceManager* source = space(src_id);
  VMEM_SpaceManager* target = space(dst_id);
  if (source == nullptr || target == nullptr) return -1;
  // Both ids must resolve. The mapping is made in the target space from the source space's range.
  return as_result(target->multimap_from_space(source, addr, len, dst_alias));
}

long VMEM::munmap_aliases(long id, long mask, int flags) {
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : target->munmap_aliases(mask, flags);
}

long VMEM::populate_alias_maps(long id, unsigned long max_pages) {
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : target->populate_alias_maps(static_cast<long>(max_pages));
}

long VMEM::pretouch_committed_pages(unsigned long max, unsigned long* touched) {
  unsigned long total = 0;
  // max bounds aliases touched, not pages. A page can touch several aliases, so the total can
  // exceed max: with max 4 and 3 aliases per page, two pages give 6. If no space has aliases, the
  // total stays 0 and the whole list drains.
  while (total < max) {
    const int64_t page = PMEM::get_page_from_needs_pretouch_list();
    if (page == -1) break;
    const long count = __atomic_load_n(&_space_manager_count, __ATOMIC_ACQUIRE);
    for (long id = 0; id < count; id++) {
      VMEM_SpaceManager* s = __atomic_load_n(&_space_manager[id], __ATOMIC_ACQUIRE);
      if (s == nullptr) continue;
      long aliases = 0;
      if (s->pretouch_alias_maps_for_page(page, aliases) == -1) {
        QV_FATAL("pretouch_alias_maps_for_page not expected to return failure");
      }
      if (aliases < 0) QV_FATAL("pretouch_aliases can't be negative");
      total += static_cast<unsigned long>(aliases);
    }
  }
  if (touched != nullptr) *touched = total;
  // The return value is what is still left on the needs-pretouch list.
  return static_cast<long>(PMEM::needs_pretouch_list_size());
}

long VMEM::get_zone_id_for_mapped_page(long id, void* addr) {
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : target->get_zone_id_for_mapped_page(addr);
}

long VMEM::get_ref_count_on_mapped_page(long id, void* addr) {
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : target->get_ref_count_on_mapped_page(addr);
}

long VMEM::get_bs_offset_of_mapped_page(long id, void* addr) {
  // Id -1 selects the fixed-address manager instead of a space.
  if (id == -1) {
    return fixed_address_table_ready() ? VMEM_FixedAddressManager::get_bs_offset_of_mapped_page(addr) : -1;
  }
  VMEM_SpaceManager* target = space(id);
  return target == nullptr ? -1 : target->get_bs_offset_of_mapped_page(addr);
}

long VMEM::get_stats_for_space(long id, qv_tall_space_stats_t* stats) {
  VMEM_SpaceManager* target = space(id);
  if (target == nullptr) return -1;
  target->get_stats(stats);
  return 0;
}

long VMEM::allocate_at_fixed_addr(void* addr, unsigned long len, int prot, int account) {
  return fixed_address_table_ready() ? VMEM_FixedAddressManager::allocate(addr, len, prot, account) : -1;
}

long VMEM::free_fixed_addr(void* addr, unsigned long len, int account) {
  return fixed_address_table_ready() ? VMEM_FixedAddressManager::free(addr, len, account) : -1;
}

long VMEM::add_address_range_to_track(void* addr, unsigned long len) {
  return fixed_address_table_ready() ? VMEM_FixedAddressPageInfoManager::add_address_range_to_track(addr, len) : -1;
}

int64_t VMEM::initialize_or_modify_pmem_account(long account, unsigned long bytes, bool partial) {
  return PMEM::initialize_or_modify_account(static_cast<int>(account), static_cast<int64_t>(bytes), partial);
}

namespace {

// A cache's figures in pages, taken together with its account's.
struct CacheFigures {
  VMEM_SpaceManager* space;
  unsigned long cached;
  unsigned long min;
  unsigned long max;
};

// The account's figures and those of every cache serving it, read at one
// moment: each cache hands over its figures with its mutex held and the next
// cache is read inside, the account last of all. Pages enter and leave a
// cache only under its mutex, so none moves between the two readings.
class AccountUsageSnapshot : public VMEM_CacheFigures_Closure {
 public:
  AccountUsageSnapshot(int account, account_usage_t* usage) : _account(account), _usage(usage) {}

  void add_space(VMEM_SpaceManager* space) { _figures[_count++].space = space; }
  int count() const { return _count; }
  const CacheFigures& figures(int i) const { return _figures[i]; }

  // Each cache calls do_figures with its mutex held, and do_figures reads the next cache from
  // inside. The PMEM account is read innermost, and then the locks unwind. Nesting depth equals
  // the number of caches.
  long take() {
    _next = 0;
    read_next();
    return _result;
  }

  void do_figures(unsigned long cached, unsigned long min, unsigned long max) override {
    // Slots fill in the order spaces were added, matching the order of the read_next calls.
    CacheFigures& f = _figures[_next++];
    f.cached = cached;
    f.min = min;
    f.max = max;
    read_next();
  }

 private:
  void read_next() {
    if (_next == _count) {
      _result = static_cast<long>(PMEM::get_account_usage(_account, _usage));
    } else {
      _figures[_next].space->cache_figures_do(this);
    }
  }

  int _account;
  account_usage_t* _usage;
  // At most one entry per table slot, so add_space cannot exceed MAX_SPACES.
  CacheFigures _figures[VMEM::MAX_SPACES] = {};
  int _count = 0;
  int _next = 0;
  long _result = -1;
};

// Pages a cache holds were allocated and then freed by the host: they count
// as balance of the account, not as allocated memory.
void correct_usage_for_cache(const CacheFigures& figures, account_usage_t* usage) {
  // For example, 3 cached pages give 3 << 21 bytes. These move from allocated to balance.
  const uint64_t cached = static_cast<uint64_t>(figures.cached) << page_shift;
  if (cached > usage->allocated) QV_FATAL("allocated is less than cached bytes");
  usage->balance += cached;
  usage->allocated -= cached;
  usage->allocated_max -= static_cast<uint64_t>(figures.min) << page_shift;
  usage->balance_max += static_cast<uint64_t>(figures.max) << page_shift;
  // The minimums are recomputed from the fund. For example, fund 100 MiB with balance_max 40 MiB
  // gives allocated_min 60 MiB.
  usage->allocated_min = usage->fund - usage->balance_max;
  usage->balance_min = usage->fund - usage->allocated_max;
}

}  // namespace

long VMEM::get_account_usage(int account, account_usage_t* usage) {
  AccountUsageSnapshot snapshot(account, usage);
  const long count = __atomic_load_n(&_space_manager_count, __ATOMIC_ACQUIRE);
  for (long id = 0; id < count; id++) {
    VMEM_SpaceManager* s = __atomic_load_n(&_space_manager[id], __ATOMIC_ACQUIRE);
    // Only spaces whose cache serves this account are read, and they are locked in id order.
    if (s != nullptr && s->uses_cache_for_account(account)) snapshot.add_space(s);
  }
  const long rc = snapshot.take();
  // On failure the PMEM result is returned and no cache corrections are applied.
  if (rc != 0) return rc;
  // Corrections use the copied figures after every lock is released.
  for (int i = 0; i < snapshot.count(); i++) correct_usage_for_cache(snapshot.figures(i), usage);
  return 0;
}

long VMEM::reset_account_watermarks(int account) {
  // PMEM is reset first. If that fails, cache watermarks are left unchanged.
  const int64_t rc = PMEM::reset_account_watermarks(account);
  if (rc != 0) return static_cast<long>(rc);
  const long count = __atomic_load_n(&_space_manager_count, __ATOMIC_ACQUIRE);
  for (long id = 0; id < count; id++) {
    VMEM_SpaceManager* s = __atomic_load_n(&_space_manager[id], __ATOMIC_ACQUIRE);
    if (s != nullptr) s->reset_cache_watermarks(account);
  }
  return 0;
}

void VMEM::report_stats() {
  const long count = __atomic_load_n(&_space_manager_count, __ATOMIC_ACQUIRE);
  for (long id = 0; id < count; id++) {
    VMEM_SpaceManager* s = __atomic_load_n(&_space_manager[id], __ATOMIC_ACQUIRE);
    // Reports each live space in id order. Cleared slots are skipped.
    if (s != nullptr) s->report_stats();
  }
}
