/*
 * Manages one virtual space seen through several equally sized aliases, all backed by a single
 * VMEM_PageManager that hands out page blocks as offsets from an alias base. initialize must run
 * before aliases or zones are registered, and unregister flushes the cache before it unmaps the
 * aliases. In a mirrored space each block is mapped into every alias, and the premapped range is
 * identity-mapped into each alias as it is registered and then populated in chunks. Freed blocks
 * of account CACHED_ACCOUNT can be kept in a VMEM_PerSizeListPageCache instead of returning to the
 * page manager, and allocate serves from it first.
 */
#include "vmem/vmem_spaceManager.hpp"

#include <cerrno>
#include <new>
#include <sys/mman.h>

#include "pmem/pmem.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"
#include "vmem/vmem_page.hpp"
#include "vmem/vmem_perSizeListPageCache.hpp"

// _cache_max_pages keeps its in-class value of 0, so cache_serves refuses every block until
// initialize sets it.
VMEM_SpaceManager::VMEM_SpaceManager()
    : _initialized(0),
      _alias_count(0),
      _size(0),
      _premapped_size(0),
      _population_size(0),
      _pages_to_populate(0),
      _population_cursor(nullptr),
      _mirrored(0),
      _page_manager(),
      _cache(nullptr),
      _aliases() {}

// unregister deletes the cache and nulls the pointer, so destroying a space after unregister does
// not delete it twice.
VMEM_SpaceManager::~VMEM_SpaceManager() { delete _cache; }

// The unnamed second argument (the header's initial_commit_size) is not read here; sizes are byte
// counts that are turned into page counts with page_shift.
int VMEM_SpaceManager::initialize(unsigned long size, unsigned long, unsigned long premapped_size,
                                  unsigned long cache_size, bool mirrored, bool cached) {
  // A second call is refused, and so is a premapped range larger than the space, both with EINVAL.
  if (_initialized || size < premapped_size) return fail(EINVAL);
  _initialized = 1;
  _mirrored = mirrored;
  _size = size;
  _premapped_size = premapped_size;
  _population_size = premapped_size;
  _pages_to_populate = 0;
  _population_cursor = nullptr;
  // The page manager tracks pages, so a space of 16 pages with 4 premapped is passed on as 16 and
  // 4.
  int rc =
      _page_manager.initialize(static_cast<long>(size >> page_shift), static_cast<long>(premapped_size >> page_shift));
  // An uncached space, or one whose page manager failed, keeps _cache null, so
  // uses_cache_for_account is false for every account.
  if (rc != 0 || !cached) return rc;
  _cache = new (std::nothrow) VMEM_PerSizeListPageCache(&_page_manager, CACHED_ACCOUNT);
  if (_cache == nullptr) return fail(ENOMEM);
  // cache_size in pages becomes the cache's largest bucket, i.e. the biggest block it will hold.
  rc = _cache->initialize(static_cast<int>(cache_size >> page_shift));
  // On failure the space still works, only without a cache, but the error is returned.
  if (rc != 0) {
    delete _cache;
    _cache = nullptr;
  }
  // Set even when the cache was dropped; cache_serves checks _cache through uses_cache_for_account
  // before looking at this limit.
  _cache_max_pages = static_cast<long>(cache_size >> page_shift);
  return rc;
}

// Returns the new alias's index, or -1 with errno set; entries are only ever appended, up to
// MAX_ALIASES.
long VMEM_SpaceManager::register_space_alias(void* base, int prot, bool multi_page, bool populate) {
  if (!_initialized) {
    log(QV_TALL_LOG_FAILURE, "Space has to be initialized before registering alias");
    return fail(EFAULT);
  }
  const int i = alias_count();
  if (i == MAX_ALIASES) {
    log(QV_TALL_LOG_FAILURE, "Alias count exceeded max");
    return fail(EFAULT);
  }
  // The entry is filled before the count publishes it to look-ups.
  _aliases[i] = Alias{base, prot, multi_page, populate};
  // The count must be published before map_alias, which finds the alias through
  // alias_base_for_addr; the release pairs with the acquire load in alias_count.
  __atomic_store_n(&_alias_count, i + 1, __ATOMIC_RELEASE);
  // Each alias of a mirrored space gets the premapped range mapped at once, and its premapped
  // pages are queued for populate_alias_maps.
  if (_mirrored && _premapped_size > 0) {
    if (map_alias(base, _premapped_size, prot, false) != 0) return -1;
    _pages_to_populate += _population_size >> page_shift;
    // The cursor starts at the first alias registered this way; later aliases are reached through
    // _aliases[index + 1].
    if (_population_cursor == nullptr) _population_cursor = static_cast<char*>(base);
  }
  return i;
}

int VMEM_SpaceManager::register_space_zone(long zone) {
  if (!_initialized) {
    log(QV_TALL_LOG_FAILURE, "Space has to be initialized before adding zone");
    return fail(EFAULT);
  }
  return _page_manager.add_allowed_zone(zone);
}

// Only account CACHED_ACCOUNT goes through the cache, and only for blocks of at most
// _cache_max_pages pages.
bool VMEM_SpaceManager::cache_serves(int account, int pages) const {
  return uses_cache_for_account(account) && pages <= _cache_max_pages;
}

// from_cache is set only on a cache hit; allocate then skips multimapping the block.
void* VMEM_SpaceManager::allocate_with_cache(const Alias& alias, int pages, int account, bool& from_cache) {
  // The cache stores offsets from an alias base, not addresses, so a cached block can be handed
  // out through whichever alias asks.
  const long offset = _cache->allocate_block_from_cache(pages);
  if (offset != -1) {
    from_cache = true;
    return static_cast<char*>(alias.base) + offset;
  }
  void* addr = _page_manager.allocate_pages(alias.base, pages, account, alias.prot, alias.populate);
  if (addr != nullptr) return addr;
  // Out of memory: give back cached blocks, a few first, then all of them.
  _cache->flush_cache(8ul * pages);
  addr = _page_manager.allocate_pages(alias.base, pages, account, alias.prot, alias.populate);
  if (addr != nullptr) return addr;
  _cache->flush_cache(~0ul);
  return _page_manager.allocate_pages(alias.base, pages, account, alias.prot, alias.populate);
}

// Returns the block's address in the given alias, or null with errno set.
void* VMEM_SpaceManager::allocate(long alias, unsigned long len, int account) {
  if (alias < 0 || alias >= alias_count()) return fail(EINVAL);
  const Alias& entry = _aliases[alias];
  if (entry.base == nullptr) QV_FATAL("NULL base address for alias during allocation");
  if (len > _size) return fail(ENOMEM);
  const int pages = static_cast<int>(len >> page_shift);
  bool from_cache = false;
  void* addr;
  // An empty cache is skipped outright, so the flush-and-retry path only runs when there is
  // something to flush.
  if (cache_serves(account, pages) && _cache->cached_size() > 0) {
    addr = allocate_with_cache(entry, pages, account, from_cache);
  } else {
    addr = _page_manager.allocate_pages(entry.base, pages, account, entry.prot, entry.populate);
  }
  if (addr == nullptr) return nullptr;
  // A mirrored space adds one active reference per alias, and free subtracts the same amount.
  if (_page_manager.add_active_ref_count(entry.base, addr, pages, active_refs_per_block()) == -1) {
    QV_FATAL("Incrementing active ref count failed in allocate");
  }
  // Blocks in the premapped range are already in every alias from registration, so only fresh
  // blocks past it are multimapped.
  if (!from_cache && _mirrored && !_page_manager.is_premapped_addr(entry.base, addr)) {
    if (multimap_addr_to_all_aliases(addr, pages) != 0) {
      ErrnoKeeper keep;
      // On a failed multimap the block is freed again through the normal path, so its reference
      // count and account are undone.
      free(addr, len, account);
      return nullptr;
    }
  }
  return addr;
}

// Maps a block already placed in one alias into every other alias at the same offset, and returns
// 0 or -1.
int VMEM_SpaceManager::multimap_addr_to_all_aliases(void* addr, unsigned long pages) {
  const long index = alias_index_for_addr(addr);
  char* base = static_cast<char*>(alias_base_for_addr(addr));
  if (index == -1 || base == nullptr) return -1;
  // Offsets inside the premapped range were mapped into every alias by register_space_alias.
  if (static_cast<uint64_t>(static_cast<char*>(addr) - base) < _premapped_size) return 0;
  const int count = alias_count();
  for (int j = 0; j < count; j++) {
    const Alias& other = _aliases[j];
    // An alias registered without multi_page takes only single-page blocks.
    if (j == index || (!other.multi_page && pages > 1)) continue;
    // The first failure is returned at once, and the aliases mapped before it stay mapped.
    if (_page_manager.multimap_pages(addr, base, other.base, static_cast<int>(pages), other.prot, other.populate) !=
        0) {
      return -1;
    }
  }
  return 0;
}

// Returns 0 or -1 with errno set; the block is found through whichever alias contains addr.
int VMEM_SpaceManager::free(void* addr, unsigned long len, int account) {
  char* base = static_cast<char*>(alias_base_for_addr(addr));
  if (base == nullptr) return fail(EFAULT);
  if (len == 0 || len > _size) return fail(EINVAL);
  const int pages = static_cast<int>(len >> page_shift);
  // The claim comes first, so a block that isn't allocated, or that belongs to another account, is
  // refused before any count changes.
  if (_page_manager.claim_block_for_free(base, addr, pages, account) != 0) return -1;
  // The returned value is the count left after this free; anything above 0 means another mapping,
  // such as one made by multimap_from_space, still holds the pages.
  const long active = _page_manager.add_active_ref_count(base, addr, pages, -active_refs_per_block());
  if (active == -1) return -1;
  if (active < 0) QV_FATAL("Negative active reference count");
  const long offset = static_cast<char*>(addr) - base;
  // A block goes to the cache only if the account and size qualify, it lies past the premapped
  // range, and nothing else references it; if the cache refuses it, the block falls through to
  // free_pages.
  if (cache_serves(account, pages) && static_cast<uint64_t>(offset) >= _premapped_size && active == 0) {
    if (_cache->free_block_to_cache(offset, pages) == 0) return 0;
  }
  return _page_manager.free_pages(base, addr, pages, account);
}

// Maps a block of source into alias alias of this space and returns the new address, or null with
// errno set.
void* VMEM_SpaceManager::multimap_from_space(VMEM_SpaceManager* source, void* addr, unsigned long len, long alias) {
  if (alias < 0 || alias >= alias_count() || source == nullptr) return fail(EINVAL);
  char* source_base = static_cast<char*>(source->alias_base_for_addr(addr));
  char* target_base = static_cast<char*>(base_addr_for_alias(alias));
  if (source_base == nullptr || target_base == nullptr) return fail(EFAULT);
  if (source == this) {
    // Within one mirrored space the block already exists in every alias, so the answer is just the
    // same offset from the target alias base.
    if (_mirrored) return target_base + (static_cast<char*>(addr) - source_base);
    return fail(EFAULT);
  }
  if (len > source->_size || len > _size) return fail(EFAULT);
  const int pages = static_cast<int>(len >> page_shift);
  const Alias& entry = _aliases[alias];
  void* result = _page_manager.multimap_block_from_manager(target_base, &source->_page_manager, source_base, addr,
                                                           pages, entry.prot, entry.populate);
  if (result == nullptr) return nullptr;
  // Mirroring and reference failures after a successful map abort the process instead of
  // returning.
  if (_mirrored && multimap_addr_to_all_aliases(result, pages) != 0) {
    QV_FATAL("Multimap to aliases failed during multimap_from_space");
  }
  if (_page_manager.add_active_ref_count(target_base, result, pages, active_refs_per_block()) == -1) {
    QV_FATAL("Incrementing active ref count failed during multimap from space");
  }
  return result;
}

// Identity-maps len bytes at addr onto the pages at the same offset, which register_space_alias
// uses for the premapped range.
int VMEM_SpaceManager::map_alias(void* addr, unsigned long len, int prot, bool populate) {
  char* base = static_cast<char*>(alias_base_for_addr(addr));
  if (base == nullptr) return fail(EFAULT);
  const uint64_t offset = static_cast<uint64_t>(static_cast<char*>(addr) - base);
  // The identity map must stay inside the alias it was asked for.
  if (len > _size - offset) return fail(EFAULT);
  return static_cast<int>(
      PMEM::map_pages(addr, static_cast<int64_t>(offset >> page_shift), len >> page_shift, prot, populate, false));
}

void VMEM_SpaceManager::unmap_or_die(void* addr, unsigned long len) const {
  // A zero length is skipped, which happens for QV_TALL_UNMAP_ALL_BUT_PREMAPPED when the whole
  // space is premapped.
  if (len > 0 && munmap(addr, len) != 0) QV_FATAL("munmap failed");
}

// Bit i of alias_mask selects alias i; bits at or past alias_count are ignored.
int VMEM_SpaceManager::munmap_aliases(long alias_mask, int flags) {
  // The two unmap modes exclude each other, and asking for both is EINVAL.
  if ((flags & QV_TALL_UNMAP_ALL_BUT_PREMAPPED) && (flags & QV_TALL_UNMAP_FREE_RANGES)) {
    return fail(EINVAL);
  }
  const int count = alias_count();
  VMEM_AliasBases selected;
  for (int i = 0; i < count; i++) {
    if (((static_cast<unsigned long>(alias_mask) >> i) & 1) == 0) continue;
    char* base = static_cast<char*>(_aliases[i].base);
    if (flags & QV_TALL_UNMAP_FREE_RANGES) {
      // Free ranges are gathered for all the selected aliases and handed to the page manager in
      // one call after the loop.
      selected.base[selected.count++] = base;
    } else if (flags & QV_TALL_UNMAP_ALL_BUT_PREMAPPED) {
      unmap_or_die(base + _premapped_size, _size - _premapped_size);
    } else {
      unmap_or_die(base, _size);
    }
  }
  if ((flags & QV_TALL_UNMAP_FREE_RANGES) && selected.count > 0) _page_manager.munmap_free_pages(selected);
  return 0;
}

// Populates the premapped pages alias by alias in registration order, at most max_pages per call,
// and returns how many are left.
long VMEM_SpaceManager::populate_alias_maps(long max_pages) {
  if (_pages_to_populate == 0) return 0;
  char* cursor = _population_cursor;
  const long index = alias_index_for_addr(cursor);
  char* base = static_cast<char*>(base_addr_for_alias(index));
  if (base == nullptr) return static_cast<long>(_pages_to_populate);
  const long premapped_pages = static_cast<long>(_population_size >> page_shift);
  const long done = (cursor - base) >> page_shift;
  long n = max_pages < static_cast<long>(_pages_to_populate) ? max_pages : static_cast<long>(_pages_to_populate);
  if (n < 0) n = 0;  // a non-positive chunk populates nothing and keeps the cursor
  // With 4 premapped pages in each of 2 aliases (8 queued), a call for 3 pages populates 0-2 of
  // alias 0; the next clips to the 1 remaining page and moves the cursor to alias 1; on the last
  // alias the clipped count must equal all that is left.
  if (done + n >= premapped_pages) {
    n = premapped_pages - done;
    if (index == alias_count() - 1) {
      if (n != static_cast<long>(_pages_to_populate)) QV_FATAL("Could not complete population of single page map");
      _population_cursor = nullptr;
    } else {
      _population_cursor = static_cast<char*>(_aliases[index + 1].base);
    }
  } else {
    // The cursor is advanced before populating, from the start of this chunk, which cursor still
    // holds.
    _population_cursor = vmem_page_addr(cursor, n);
  }
  if (n > 0) {
    _page_manager.populate_maps(base, cursor, n, true);
    _pages_to_populate -= n;
  }
  return static_cast<long>(_pages_to_populate);
}

// Populates the page-table entries for one premapped page in every alias; count gets the number of
// aliases touched, or 0 when nothing applies.
int VMEM_SpaceManager::pretouch_alias_maps_for_page(long pmem_page, long& count) {
  count = 0;
  // Only a mirrored space maps its premapped range into every alias itself;
  // elsewhere the range may be unmapped and touching it would fault.
  if (!_mirrored || (static_cast<uint64_t>(pmem_page) << page_shift) >= _premapped_size) return 0;
  const int aliases = alias_count();
  for (int i = 0; i < aliases; i++) {
    char* base = static_cast<char*>(_aliases[i].base);
    if (_page_manager.populate_maps(base, vmem_page_addr(base, pmem_page), 1, false) != 0) {
      QV_FATAL("populating a page failed");
    }
  }
  count = aliases;
  return 0;
}

// The page manager still counts cached pages as in use, so only pages beyond the cached amount
// belong to live blocks.
bool VMEM_SpaceManager::holds_live_blocks() {
  const uint64_t cached = _cache != nullptr ? _cache->cached_size() : 0;
  return _page_manager.pages_in_use() > cached;
}

int VMEM_SpaceManager::unregister() {
  // Cached blocks are free as far as the host knows: their pages go back to
  // their zones before the space is gone.
  if (_cache != nullptr) _cache->flush_cache(~0ul);
  const int count = alias_count();
  for (int i = 0; i < count; i++) {
    // The first munmap failure returns -1 with the alias count and cache left in place.
    if (munmap(_aliases[i].base, _size) != 0) return -1;
  }
  // Look-ups see no aliases from here on, before the cache is deleted.
  __atomic_store_n(&_alias_count, 0, __ATOMIC_RELEASE);
  delete _cache;
  _cache = nullptr;
  return 0;
}

void* VMEM_SpaceManager::base_addr_for_alias(long i) const {
  if (i < 0 || i >= alias_count()) return nullptr;
  return _aliases[i].base;
}

// Scans the aliases in order and returns the first whose range [base, base + _size) holds addr, or
// -1.
long VMEM_SpaceManager::alias_index_for_addr(void* addr) const {
  const char* p = static_cast<const char*>(addr);
  for (int i = 0; i < alias_count(); i++) {
    const char* base = static_cast<const char*>(_aliases[i].base);
    if (base <= p && static_cast<uint64_t>(p - base) < _size) return i;
  }
  return -1;
}

void* VMEM_SpaceManager::alias_base_for_addr(void* addr) const {
  return base_addr_for_alias(alias_index_for_addr(addr));
}

// Returns EFAULT for an address that lies in no alias; otherwise the page manager answers relative
// to that alias's base.
long VMEM_SpaceManager::get_zone_id_for_mapped_page(void* addr) const {
  void* base = alias_base_for_addr(addr);
  if (base == nullptr) return fail(EFAULT);
  return _page_manager.get_zone_id_for_mapped_page(base, addr);
}

long VMEM_SpaceManager::get_ref_count_on_mapped_page(void* addr) const {
  void* base = alias_base_for_addr(addr);
  if (base == nullptr) return fail(EFAULT);
  return _page_manager.get_ref_count_on_mapped_page(base, addr);
}

long VMEM_SpaceManager::get_bs_offset_of_mapped_page(void* addr) const {
  void* base = alias_base_for_addr(addr);
  if (base == nullptr) return fail(EFAULT);
  return _page_manager.get_bs_offset_of_mapped_page(base, addr);
}

// Accounts that don't use the cache report 0.
unsigned long VMEM_SpaceManager::cached_size(int account) const {
  return uses_cache_for_account(account) ? _cache->cached_size() : 0;
}

// Returns -1 without setting errno when the account doesn't use the cache.
int VMEM_SpaceManager::fetch_cache_watermarks(int account, unsigned long& min, unsigned long& max) const {
  if (!uses_cache_for_account(account)) return -1;
  _cache->fetch_watermarks(min, max);
  return 0;
}

int VMEM_SpaceManager::reset_cache_watermarks(int account) {
  if (!uses_cache_for_account(account)) return -1;
  _cache->reset_watermarks(account);
  return 0;
}

// The cache writes its own figures into the record after the page manager fills it.
void VMEM_SpaceManager::get_stats(qv_tall_space_stats_t* stats) const {
  _page_manager.get_stats(stats);
  if (_cache != nullptr) _cache->get_stats(stats);
}

void VMEM_SpaceManager::report_stats() const {
  _page_manager.report_stats();
  if (_cache != nullptr) _cache->report_stats();
}
