// The exported virtual-range, physical-memory and statistics functions: each
// checks its arguments in a fixed order (the first failing check decides the
// errno, nothing is changed) and forwards to VMEM, PMEM or the C library.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pmem/pmem.hpp"
#include "pmem/pmem_pageInfo.inline.hpp"
#include "qv_tall.h"
#include "utils/errno_keeper.hpp"
#include "utils/internalMemoryUsage.hpp"
#include "utils/log.hpp"
#include "vmem/vmem.hpp"
#include "vmem/vmem_page.hpp"

namespace {

const int MAPPING_FLAGS = 0x200 | 0x1000 | 0x2000 | 0x400000;
// Space and alias registration share their two flag bits.
const int REGISTRATION_FLAGS = QV_TALL_SPACE_MIRRORED | QV_TALL_SPACE_CACHED;

bool aligned(const void* addr) { return is_page_aligned(reinterpret_cast<uint64_t>(addr)); }
bool aligned(unsigned long len) { return is_page_aligned(len); }
bool valid_account(int account) { return account >= 0 && account < QV_TALL_ACCOUNTS; }
bool valid_mapping_flags(int flags) { return (flags & ~MAPPING_FLAGS) == 0; }
// Space and alias flags: 0, or a value with one of the registration bits set.
bool valid_registration_flags(int flags) { return flags == 0 || (flags & REGISTRATION_FLAGS) != 0; }
bool valid_unmap_aliases_flags(unsigned int flags) {
  return flags == 0 || flags == QV_TALL_UNMAP_ALL_BUT_PREMAPPED || flags == QV_TALL_UNMAP_FREE_RANGES;
}

void unmap_reservation_or_die(void* addr, unsigned long len) {
  if (munmap(addr, len) != 0) QV_FATAL("munmap failed during qv_mreserve");
}

// Reads the maps file and returns the protection of addr's mapping.
int page_prot_from_maps(const char* path, unsigned long addr) {
  int result = QV_TALL_PAGE_NOT_MAPPED;
  FILE* maps = std::fopen(path, "r");
  if (maps == nullptr) return result;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, maps) != -1) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[3] = {0, 0, 0};
    if (std::sscanf(line, "%lx-%lx %3c", &start, &end, perms) != 3) continue;
    if (addr < start) break;
    if (addr >= end) continue;
    result = QV_TALL_PAGE_MAPPED | (perms[0] == 'r' ? 1 : 0) | (perms[1] == 'w' ? 2 : 0) | (perms[2] == 'x' ? 4 : 0);
  }
  std::free(line);
  std::fclose(maps);
  return result;
}

}  // namespace

extern "C" {

// ---- Reservation and fixed-address mappings ----

long qv_mreserve_tall(void* addr, unsigned long len, int flags) {
  // Checks run in order, so a null address with an odd length still fails with EINVAL; the
  // reservation is only attempted once all four checks pass.
  if (addr == nullptr || len == 0 || !aligned(addr) || !aligned(len)) return fail(EINVAL);
  // Without MAP_FIXED the address is only a hint: the kernel will not replace an existing mapping
  // there and may place the range elsewhere. PROT_NONE with MAP_NORESERVE holds the addresses
  // without charging memory for them.
  void* placed = mmap64(addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (placed == MAP_FAILED) return -1;
  // A range placed away from the hint is unusable to the caller, so it is released and the call
  // fails with EFAULT rather than returning a different address.
  if (placed != addr) {
    unmap_reservation_or_die(placed, len);
    return fail(EFAULT);
  }
  // Any other bits in flags are not inspected; only the untracked bit changes behaviour, and it
  // leaves the range reserved but unknown to VMEM.
  if (flags & QV_TALL_RESERVE_UNTRACKED) return 0;
  if (VMEM::add_address_range_to_track(addr, len) == 0) return 0;
  // Keeps the errno set by the failed tracking call while munmap runs, so the caller sees why
  // tracking failed.
  ErrnoKeeper keep;
  unmap_reservation_or_die(addr, len);
  return -1;
}

long qv_munreserve_tall(void* addr, unsigned long len, int flags) {
  // Unlike qv_mreserve_tall, no flag is accepted here, and VMEM tracking is not touched: the range
  // is simply unmapped.
  if (addr == nullptr || len == 0 || flags != 0 || !aligned(addr) || !aligned(len)) return fail(EINVAL);
  return munmap(addr, len);
}

long qv_mmap_tall(void* addr, unsigned long len, int prot, int account, int flags) {
  // Every failing check gives EINVAL before VMEM is reached. The account must lie in 0 to
  // QV_TALL_ACCOUNTS - 1, and flags may carry only MAPPING_FLAGS bits.
  if (addr == nullptr || len == 0 || !aligned(len) || !aligned(addr) || !valid_account(account) ||
      !valid_mapping_flags(flags)) {
    return fail(EINVAL);
  }
  return VMEM::allocate_at_fixed_addr(addr, len, prot, account);
}

long qv_munmap_tall(void* addr, unsigned long len, int account, int flags) {
  if (addr == nullptr || len == 0 || flags != 0 || !aligned(len) || !aligned(addr) || !valid_account(account)) {
    return fail(EINVAL);
  }
  return VMEM::free_fixed_addr(addr, len, account);
}

long qv_mprotect_tall(void* addr, unsigned long len, int prot, int flags) {
  // Only the address, length and flags are checked here; alignment and prot are left to mprotect,
  // whose result and errno are returned as they are.
  if (addr == nullptr || len == 0 || flags != 0) return fail(EINVAL);
  return mprotect(addr, len, prot);
}

int qv_page_prot_tall(int pid, void* addr, int flags) {
  // This function returns a protection value rather than -1, so on a bad flag it sets errno itself
  // and reports the page as not mapped.
  if (flags != 0) {
    errno = EINVAL;
    return QV_TALL_PAGE_NOT_MAPPED;
  }
  char path[32];  // room for any int pid: a shorter buffer would cut the path
  // Zero or a negative pid both mean the calling process.
  if (pid <= 0) {
    std::snprintf(path, sizeof path, "/proc/self/maps");
  } else {
    std::snprintf(path, sizeof path, "/proc/%d/maps", pid);
  }
  return page_prot_from_maps(path, reinterpret_cast<unsigned long>(addr));
}

// ---- Spaces and aliases ----

long qv_register_space_tall(unsigned long size, unsigned long premapped_size, unsigned long cache_size, int flags) {
  // A flags value passes if it is 0 or has at least one registration bit, even when it also
  // carries other bits. Each bit is passed on as a separate argument.
  if (!valid_registration_flags(flags)) return fail(EINVAL);
  return VMEM::register_space(size, premapped_size, cache_size, flags & QV_TALL_SPACE_MIRRORED,
                              flags & QV_TALL_SPACE_CACHED);
}

long qv_register_alias_for_space_tall(long space, void* base, int prot, int flags) {
  // A null base would only fail later, fatally, on the first allocation.
  if (space < 0 || !valid_registration_flags(flags) || base == nullptr) return fail(EINVAL);
  // The alias bits are validated with the space registration mask, which relies on the two sets
  // sharing the same bit values.
  return VMEM::register_space_alias(space, base, prot, flags & QV_TALL_ALIAS_MULTI_PAGE,
                                    flags & QV_TALL_ALIAS_POPULATE);
}

long qv_register_pzone_for_space_tall(long space, long zone) {
  // Only signs are checked here; whether the space and zone exist is left to VMEM.
  if (space < 0 || zone < 0) return fail(EINVAL);
  return VMEM::register_space_zone(space, zone);
}

// No argument check at all: every value, negative ones included, is passed straight to VMEM.
long qv_unregister_space_tall(long space) { return VMEM::unregister_space(space); }

// ---- Mappings inside spaces ----

long qv_mmap_within_space_tall(long space, long alias, unsigned long len, int account, int flags) {
  // Unlike the fixed-address mapping, no address is given: VMEM chooses the place inside the alias
  // of the space.
  if (space < 0 || alias < 0 || len == 0 || !aligned(len) || !valid_account(account) || !valid_mapping_flags(flags)) {
    return fail(EINVAL);
  }
  return VMEM::allocate_within_space(space, alias, len, account);
}

long qv_munmap_from_space_tall(long space, void* addr, unsigned long len, int account, int flags) {
  if (space < 0 || addr == nullptr || len == 0 || flags != 0 || !aligned(len) || !valid_account(account)) {
    return fail(EINVAL);
  }
  return VMEM::free_from_space(space, addr, len, account);
}

long qv_multimap_within_space_tall(long space, void* addr, unsigned long len, int prot, int flags) {
  // Flags 1 is turned into a true boolean for VMEM; any value other than 0 or 1 is rejected.
  if (space < 0 || addr == nullptr || len == 0 || !aligned(len) || (flags != 0 && flags != 1)) return fail(EINVAL);
  return VMEM::multimap_within_space(space, addr, len, prot, flags == 1);
}

long qv_multimap_between_spaces_tall(long src_space, void* addr, unsigned long len, long dst_space, long dst_alias,
                                     int flags) {
  // No flag is defined for this call, so flags must be 0. The address is not checked for alignment
  // here, only the length is.
  if (src_space < 0 || dst_space < 0 || dst_alias < 0 || addr == nullptr || len == 0 || !aligned(len) || flags != 0) {
    return fail(EINVAL);
  }
  return VMEM::multimap_between_spaces(src_space, addr, len, dst_space, dst_alias);
}

long qv_munmap_aliases_tall(long space, unsigned long alias_mask, unsigned int flags) {
  // An empty alias mask would name no alias at all, so it is rejected. The mask is passed on as a
  // signed long and the flags as an int.
  if (space < 0 || !valid_unmap_aliases_flags(flags) || alias_mask == 0) return fail(EINVAL);
  return VMEM::munmap_aliases(space, static_cast<long>(alias_mask), static_cast<int>(flags));
}

// ---- Population and queries ----

long qv_populate_page_table_chunk_tall(long space, unsigned long max_pages) {
  // No argument check: VMEM alone decides what a bad space id or a zero page limit means.
  return VMEM::populate_alias_maps(space, max_pages);
}

long qv_pretouch_committed_pages_tall(unsigned long max_touches, unsigned long* touched) {
  return VMEM::pretouch_committed_pages(max_touches, touched);
}

long qv_get_pzone_for_addr_within_space_tall(long space, void* addr) {
  if (space < 0 || addr == nullptr) return fail(EINVAL);
  return VMEM::get_zone_id_for_mapped_page(space, addr);
}

long qv_get_backing_storage_offset_tall(long space, void* addr) {
  // Unlike the other space calls, -1 is accepted as a space id; only values below it are rejected.
  if (space < -1 || addr == nullptr) return fail(EINVAL);
  return VMEM::get_bs_offset_of_mapped_page(space, addr);
}

// ---- Operations without a user-space implementation, and constants ----

long qv_mremap_tall(unsigned long, unsigned long, unsigned long, int) { return fail(EINVAL); }
// Each of these entry points has no implementation here and fails with EINVAL whatever its
// arguments.
long qv_mbatch_remap_tall(unsigned long, unsigned long, unsigned long, int) { return fail(EINVAL); }
long qv_mbatch_protect_tall(unsigned long, unsigned long, int, int) { return fail(EINVAL); }
long qv_munshatter_tall(unsigned long, unsigned long, unsigned long, int, int, int) { return fail(EINVAL); }
long qv_mprobe2_tall(int, unsigned long, int, unsigned long, unsigned long) { return fail(EINVAL); }
long qv_mprobe_tall(int pid, unsigned long addr, int flags, unsigned long len) {
  // Forwards with a zero fifth argument to qv_mprobe2_tall, so it fails with EINVAL too.
  return qv_mprobe2_tall(pid, addr, flags, len, 0);
}
long qv_mbatch_start_tall(void) { return fail(EINVAL); }
long qv_mbatch_commit_tall(void) { return fail(EINVAL); }
long qv_mbatch_abort_tall(void) { return fail(EINVAL); }
long qv_tlb_invalidate_tall(void) { return fail(EINVAL); }
long qv_probe_segv_tall(unsigned long) { return fail(EINVAL); }
long qv_ktl_is_coredumping_tall(void) { return fail(EINVAL); }
int qv_select_partition_tall(int) { return fail(EINVAL); }
int qv_set_lock_flag_tall(unsigned long, unsigned long) { return fail(EINVAL); }
int qv_get_elastic_tall(void) { return fail(EINVAL); }
// Always reports 0.
int qv_is_running_on_container_tall(void) { return 0; }
int qv_xmd_api_version_tall(void) { return 140; }

long qv_ktl_version_tall(char* buffer, unsigned long* length) {
  // The buffer is assumed to hold at least 30 bytes. On return *length holds the count snprintf
  // reports, which excludes the terminator.
  if (buffer == nullptr || length == nullptr) return fail(EINVAL);
  *length = static_cast<unsigned long>(std::snprintf(buffer, 30, "%s", "ktl-dev-9999"));
  return 0;
}

// ---- Zones and accounts ----

int64_t qv_create_pzone_tall(uint64_t start_bytes, uint64_t initial_bytes, uint64_t max_bytes, int flags) {
  // Byte counts must be page aligned so that the shifts below lose nothing; with a page_shift of
  // 12, a start of 0x10000 bytes becomes page 16. A zero maximum is rejected, but a zero initial
  // size is allowed.
  if (!aligned(start_bytes) || !aligned(initial_bytes) || !aligned(max_bytes) || max_bytes == 0 ||
      (flags != 0 && flags != 1)) {
    return fail(EINVAL);
  }
  return PMEM::create_zone(static_cast<int64_t>(start_bytes >> page_shift), initial_bytes >> page_shift,
                           max_bytes >> page_shift, flags == 1);
}

// Always fails with EINVAL; neither argument is read.
int64_t qv_pmem_set_maximum_tall(int, uint64_t) { return fail(EINVAL); }

int64_t qv_pmem_set_account_maximum_tall(int, int64_t account, int64_t bytes) {
  // A zero size succeeds without any check, even for an invalid account.
  if (bytes == 0) return 0;
  // A negative size would shrink the backing file under mapped pages.
  if (!aligned(static_cast<unsigned long>(bytes)) || bytes < 0 || static_cast<uint64_t>(account) >= QV_TALL_ACCOUNTS) {
    return fail(EINVAL);
  }
  return PMEM::set_account_max(static_cast<int>(account), static_cast<uint64_t>(bytes));
}

int64_t qv_pmem_fund_account_tall(int, int64_t account, int64_t bytes) {
  const bool partial = account < 0;
  // A negative account id asks for a partial result, and its low byte names the account; for
  // example -253 masks to account 3 with partial set.
  const int64_t id = partial ? (account & 0xff) : account;
  // Zero bytes succeeds at once, before the account id is checked.
  if (bytes == 0) return 0;
  // The most negative size has no positive counterpart to uncommit.
  if (!aligned(static_cast<unsigned long>(bytes)) || id >= QV_TALL_ACCOUNTS || bytes == INT64_MIN) return fail(EINVAL);
  return PMEM::initialize_or_modify_account(static_cast<int>(id), bytes, partial);
}

int64_t qv_pmem_get_prezero_stats_tall(int, uint64_t, uint64_t) { return fail(EINVAL); }

int64_t qv_pmem_get_account_usage_tall(int, void* buffer, uint64_t* size) {
  if (buffer == nullptr || size == nullptr) return fail(EINVAL);
  // The whole buffer of *size bytes is cleared first, so any entry the loop does not fill reads as
  // zero.
  std::memset(buffer, 0, *size);
  auto* usage = static_cast<qv_tall_account_usage_buffer_t*>(buffer);
  usage->count = QV_TALL_ACCOUNTS;
  // Accounts that do not exist keep a zero entry.
  for (int account = 0; account < QV_TALL_ACCOUNTS; account++)
    VMEM::get_account_usage(account, &usage->accounts[account]);
  return 0;
}

int64_t qv_pmem_get_fund_stats_tall(void* buffer, uint64_t size) {
  if (buffer == nullptr || size == 0) return fail(EINVAL);
  // The largest signed 64-bit value, reported as the limit for account 0, for the total and for
  // the overdraft.
  const uint64_t unlimited = 0x7fffffffffffffffull;
  qv_tall_fund_stats_t stats;
  // Every other field, including the limits of all other accounts, is left at zero.
  std::memset(&stats, 0, sizeof stats);
  stats.count = QV_TALL_ACCOUNTS;
  stats.funds[0].limit = unlimited;
  stats.total_limit = unlimited;
  stats.overdraft_limit = unlimited;
  // Only the size is checked for zero; sizeof stats bytes are always copied into the buffer.
  std::memcpy(buffer, &stats, sizeof stats);
  return 0;
}

// Accepts any arguments, changes nothing and reports success.
int64_t qv_pmem_set_account_funds_tall(int, uint64_t, uint64_t, uint64_t) { return 0; }

int64_t qv_pmem_set_accounts_to_credit_tall(int, int64_t account, uint64_t list) {
  // The account id is narrowed to int before PMEM checks it.
  return PMEM::set_accounts_to_credit(static_cast<int>(account), list);
}

int64_t qv_pmem_reset_account_watermarks_tall(int64_t account) {
  // The result of the VMEM call is not looked at; success is always returned.
  VMEM::reset_account_watermarks(static_cast<int>(account));
  return 0;
}

int64_t qv_pmem_prezero_tall(uint64_t, uint64_t) { return fail(EINVAL); }

int qv_pmem_prefill_scrubbed_freelist_chunk_tall(int, int pages) {
  // Pages are always funded into the prefunding account, whatever account the first argument
  // names.
  return PMEM::fund_pages(PMEM::prefunding_account, static_cast<uint32_t>(pages));
}

int qv_pmem_prefill_scrubbed_freelist_tall(int ignored) {
  int remaining;
  // Funds in chunks of 128 pages while each chunk call returns a positive value. The loop ends on
  // 0 or on an error, and that last value is returned.
  do {
    remaining = qv_pmem_prefill_scrubbed_freelist_chunk_tall(ignored, 128);
  } while (remaining > 0);
  return remaining;
}

int64_t qv_pmem_uncommit_all_memory_tall(void) { return PMEM::uncommit_all_memory(); }
int64_t qv_pmem_subsys_initialized_tall(void) { return fail(EINVAL); }
int64_t qv_pmem_using_transparent_huge_pages_tall(void) { return PMEM::using_transparent_huge_pages() ? 1 : 0; }
int64_t qv_pmem_using_explicit_huge_pages_tall(void) { return PMEM::using_explicit_huge_pages() ? 1 : 0; }
int64_t qv_pmem_backing_storage_fd_tall(void) { return PMEM::backing_storage_fd(); }
int qv_pmem_get_rcontrol_tall(void) { return fail(EINVAL); }

// ---- Statistics ----

int64_t qv_report_stats_tall(void) {
  VMEM::report_stats();
  PMEM::report_stats();
  return 0;
}

int64_t qv_get_stats_for_space_tall(int64_t space, qv_tall_space_stats_t* stats) {
  if (stats == nullptr) return fail(EINVAL);
  std::memset(stats, 0, sizeof *stats);
  return VMEM::get_stats_for_space(space, stats);
}

int64_t qv_get_stats_for_pmem_tall(qv_tall_pmem_stats_t* stats) {
  if (stats == nullptr) return fail(EINVAL);
  std::memset(stats, 0, sizeof *stats);
  PMEM::get_stats(stats);
  return 0;
}

int64_t qv_get_stats_for_pzone_tall(int64_t zone, qv_tall_pzone_stats_t* stats) {
  if (stats == nullptr || zone < 0) return fail(EINVAL);
  std::memset(stats, 0, sizeof *stats);
  return PMEM::get_zone_stats(static_cast<uint8_t>(zone), stats);
}

int64_t qv_reset_watermarks_for_pzone_tall(int64_t zone) {
  if (zone < 0) return fail(EINVAL);
  return PMEM::reset_zone_watermarks(static_cast<uint8_t>(zone));
}

int64_t qv_pmem_get_peak_committed_tall(uint64_t* peak_bytes, int account) {
  if (peak_bytes == nullptr) return fail(EINVAL);
  return PMEM::get_peak_committed(account, peak_bytes);
}

int64_t qv_pmem_is_funded_tall(int64_t backing_storage_offset) {
  if (backing_storage_offset < 0) return fail(EINVAL);
  // An offset anywhere inside a page maps to that page's index.
  const int64_t page = backing_storage_offset >> page_shift;
  // An offset past the last page has no record to ask.
  if (PMEM_PageInfo::page_info_or_null(page) == nullptr) return fail(EINVAL);
  // Returns 1 if the page is funded and 0 otherwise.
  return PMEM::is_funded_page(page);
}

int64_t qv_refresh_free_memory_tall(void) {
  const int64_t pages = PMEM::refresh_free_pages();
  // A negative count is an error code and is passed through; a page count is turned into bytes.
  return pages < 0 ? pages : pages << page_shift;
}

// Both totals come from PMEM's global counters; the mapped size counts each page reference, so a
// page mapped twice counts twice.
int64_t qv_get_total_mapped_size_tall(void) { return static_cast<int64_t>(PMEM::get_total_mapped_size()); }
int64_t qv_get_total_populated_size_tall(void) { return static_cast<int64_t>(PMEM::get_total_populated_size()); }
int64_t qv_get_internal_usage_tall(void) { return static_cast<int64_t>(InternalMemoryUsage::get_internal_usage()); }

}  // extern "C"
