/* qv_tall.h: the C interface of libpagemem, the memory module that gives the
 * host's heap 2 MiB pages carved from one backing-storage file. The records
 * below are exchanged with the host byte for byte; their layout is fixed. */
#ifndef QV_TALL_H
#define QV_TALL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QV_TALL_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define QV_TALL_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define QV_TALL_EXPORT __attribute__((visibility("default")))

/* Levels of the messages passed to the log callback. A message reaches the
 * callback when its level is at most the registered threshold. */
typedef enum qv_tall_log_level {
  QV_TALL_LOG_OFF = 0,         /* as a threshold: no messages */
  QV_TALL_LOG_FAILURE = 1,     /* an operation fails */
  QV_TALL_LOG_DEGRADATION = 2, /* the library carries on with less */
  QV_TALL_LOG_GROWTH = 3,      /* an account grows */
  QV_TALL_LOG_INFO = 4,        /* informational and diagnostic text */
  QV_TALL_LOG_TRACE = 5
} qv_tall_log_level_t;

typedef void (*qv_tall_log_callback_t)(qv_tall_log_level_t level, const char* text);
/* Called before the library ends the process; the result is ignored. */
typedef bool (*qv_tall_report_and_die_callback_t)(const char* file, int line, const char* message);
/* Reads the 32-bit value at address, or returns error_value instead of
 * faulting when the address cannot be read. */
typedef int (*qv_tall_safe_fetch32_t)(int* address, int error_value);

/* Read once by qv_initialize_tall, not kept. */
typedef struct qv_tall_configuration {
  const char* backing_storage_path;    /* directory of the backing file; NULL: memfd, then default mounts */
  uint64_t initial_committed_bytes;    /* committed when zones are created; kept for every space */
  uint64_t max_committed_bytes;        /* upper bound of the backing storage; >> 21 = physical pages */
  bool use_explicit_huge_pages;        /* hugetlbfs */
  bool use_transparent_huge_pages;     /* transparent huge pages in advise mode */
  bool aggressively_acquire_thp;       /* commit by mapping and touching instead of preallocation */
  bool prefund;                        /* commit the whole initial size when zones are created */
  qv_tall_safe_fetch32_t safe_fetch32; /* may be NULL */
} qv_tall_configuration_t;

QV_TALL_STATIC_ASSERT(offsetof(qv_tall_configuration_t, backing_storage_path) == 0, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_configuration_t, initial_committed_bytes) == 8, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_configuration_t, max_committed_bytes) == 16, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_configuration_t, use_explicit_huge_pages) == 24, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_configuration_t, use_transparent_huge_pages) == 25, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_configuration_t, aggressively_acquire_thp) == 26, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_configuration_t, prefund) == 27, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_configuration_t, safe_fetch32) == 32, "layout");
QV_TALL_STATIC_ASSERT(sizeof(qv_tall_configuration_t) == 40, "layout");

/* Physical-memory figures (all byte counts are multiples of 2 MiB). */
typedef struct qv_tall_pmem_stats {
  uint64_t map_count;      /* mapping system calls made since start */
  uint64_t mapped_bytes;   /* current page mappings x 2 MiB */
  uint64_t unmapped_bytes; /* page unmaps since start x 2 MiB */
} qv_tall_pmem_stats_t;
QV_TALL_STATIC_ASSERT(sizeof(qv_tall_pmem_stats_t) == 24, "layout");

typedef struct qv_tall_pzone_stats {
  uint64_t free_bytes;           /* pages on the zone's free list */
  uint64_t allocated_bytes;      /* watermark - free - defunded pages */
  uint64_t allocated_low_bytes;  /* max pages - free high watermark */
  uint64_t allocated_high_bytes; /* max pages - free low watermark */
  uint64_t defunded_bytes;       /* pages whose memory was given back */
} qv_tall_pzone_stats_t;
QV_TALL_STATIC_ASSERT(sizeof(qv_tall_pzone_stats_t) == 40, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_pzone_stats_t, defunded_bytes) == 32, "layout");

typedef struct account_usage {
  uint64_t balance; /* bytes the account may still allocate */
  uint64_t balance_min;
  uint64_t balance_max;
  uint64_t allocated;
  uint64_t allocated_min;
  uint64_t allocated_max;
  uint64_t fund;
  uint64_t accounts_to_credit; /* packed account ids, lowest byte first, 0xFF ends */
  int64_t unused_limit;        /* always -1 */
  int64_t unused_reserve;      /* always -1 */
  uint64_t unused_flags;       /* always 0 */
} account_usage_t;
QV_TALL_STATIC_ASSERT(sizeof(account_usage_t) == 88, "layout");
QV_TALL_STATIC_ASSERT(offsetof(account_usage_t, fund) == 48, "layout");
QV_TALL_STATIC_ASSERT(offsetof(account_usage_t, accounts_to_credit) == 56, "layout");

/* Module entry. Returns 0, or -1 with errno set by the failing step. */
QV_TALL_EXPORT int64_t qv_initialize_tall(qv_tall_configuration_t* config);
/* Threshold is clamped to 0..5; may be called before qv_initialize_tall. */
QV_TALL_EXPORT void qv_set_log_callback_tall(qv_tall_log_callback_t callback, qv_tall_log_level_t level);
QV_TALL_EXPORT void qv_set_report_and_die_callback_tall(qv_tall_report_and_die_callback_t callback);

/* -- virtual-range, physical-memory and statistics API -- */

/* Figures of one registered space: page-manager counters, then its page
 * cache (zero for a space without cache). */
typedef struct qv_tall_space_stats {
  uint64_t map_count;          /* mappings made for blocks */
  uint64_t map_stomp_count;    /* of which replaced a freed block's mapping */
  uint64_t premap_reuse_count; /* multi-page blocks served from the premapped range */
  int64_t premap_fail_count;   /* single pages that fell outside the premapped range */
  uint64_t watermark_bytes;    /* highest page index handed out x 2 MiB */
  uint64_t cached_bytes;
  uint64_t cached_min_bytes;
  uint64_t cached_max_bytes;
  uint64_t cache_hits;
  uint64_t cache_misses;
  uint64_t cache_flushes;      /* flushes that left pages cached */
  uint64_t cache_full_flushes; /* flushes that emptied the cache */
} qv_tall_space_stats_t;
QV_TALL_STATIC_ASSERT(sizeof(qv_tall_space_stats_t) == 96, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_space_stats_t, watermark_bytes) == 32, "layout");
QV_TALL_STATIC_ASSERT(offsetof(qv_tall_space_stats_t, cache_full_flushes) == 88, "layout");

/* Buffer filled by qv_pmem_get_account_usage_tall: entry i is account i. */
#define QV_TALL_ACCOUNTS 8
typedef struct qv_tall_account_usage_buffer {
  uint64_t count;    /* always 8 */
  uint64_t reserved; /* left 0 */
  account_usage_t accounts[QV_TALL_ACCOUNTS];
} qv_tall_account_usage_buffer_t;
QV_TALL_STATIC_ASSERT(sizeof(qv_tall_account_usage_buffer_t) == 16 + 8 * 88, "layout");

/* Buffer filled by qv_pmem_get_fund_stats_tall with fixed values. */
typedef struct qv_tall_fund_stats {
  uint64_t count; /* always 8 */
  struct {
    uint64_t committed;
    uint64_t used;
    uint64_t limit; /* 0x7fffffffffffffff in entry 0, else 0 */
  } funds[QV_TALL_ACCOUNTS];
  uint64_t total_limit;     /* 0x7fffffffffffffff */
  uint64_t overdraft_limit; /* 0x7fffffffffffffff */
} qv_tall_fund_stats_t;
QV_TALL_STATIC_ASSERT(sizeof(qv_tall_fund_stats_t) == 8 + 8 * 24 + 16, "layout");

/* Flags of qv_register_space_tall and qv_register_alias_for_space_tall. */
#define QV_TALL_SPACE_MIRRORED 0x1
#define QV_TALL_SPACE_CACHED 0x2
#define QV_TALL_ALIAS_MULTI_PAGE 0x1
#define QV_TALL_ALIAS_POPULATE 0x2
/* qv_mreserve_tall: reserve without tracking for qv_mmap_tall. */
#define QV_TALL_RESERVE_UNTRACKED 0x8000000
/* qv_munmap_aliases_tall: whole aliases (0), all but the premapped range, or
 * only their free ranges. */
#define QV_TALL_UNMAP_ALL_BUT_PREMAPPED 0x1
#define QV_TALL_UNMAP_FREE_RANGES 0x2
/* qv_page_prot_tall results. */
#define QV_TALL_PAGE_NOT_MAPPED 0x80000
#define QV_TALL_PAGE_MAPPED 0x10000

/* Every function returns -1 with errno on failure unless said otherwise.
 * Addresses and lengths are multiples of 2 MiB. */

/* Reservation and fixed-address mappings.
 * qv_mreserve_tall reserves [addr, addr + len) inaccessible, tracked for
 * qv_mmap_tall unless flags hold QV_TALL_RESERVE_UNTRACKED. The range must be
 * free: when any of it is mapped already (by the caller, another library or
 * an earlier reservation) or was tracked before, the call fails with EFAULT
 * and leaves the address space and the tracking as they were. */
QV_TALL_EXPORT long qv_mreserve_tall(void* addr, unsigned long len, int flags);
QV_TALL_EXPORT long qv_munreserve_tall(void* addr, unsigned long len, int flags);
QV_TALL_EXPORT long qv_mmap_tall(void* addr, unsigned long len, int prot, int account, int flags);
QV_TALL_EXPORT long qv_munmap_tall(void* addr, unsigned long len, int account, int flags);
QV_TALL_EXPORT long qv_mprotect_tall(void* addr, unsigned long len, int prot, int flags);
/* 0x80000 when unmapped, else 0x10000 | 1 (r) | 2 (w) | 4 (x). */
QV_TALL_EXPORT int qv_page_prot_tall(int pid, void* addr, int flags);

/* Spaces and aliases. */
QV_TALL_EXPORT long qv_register_space_tall(unsigned long size, unsigned long premapped_size, unsigned long cache_size,
                                           int flags);
QV_TALL_EXPORT long qv_register_alias_for_space_tall(long space, void* base, int prot, int flags);
QV_TALL_EXPORT long qv_register_pzone_for_space_tall(long space, long zone);
QV_TALL_EXPORT long qv_unregister_space_tall(long space);

/* Mappings inside spaces. */
QV_TALL_EXPORT long qv_mmap_within_space_tall(long space, long alias, unsigned long len, int account, int flags);
QV_TALL_EXPORT long qv_munmap_from_space_tall(long space, void* addr, unsigned long len, int account, int flags);
QV_TALL_EXPORT long qv_multimap_within_space_tall(long space, void* addr, unsigned long len, int prot, int flags);
QV_TALL_EXPORT long qv_multimap_between_spaces_tall(long src_space, void* addr, unsigned long len, long dst_space,
                                                    long dst_alias, int flags);
QV_TALL_EXPORT long qv_munmap_aliases_tall(long space, unsigned long alias_mask, unsigned int flags);

/* Population and queries. */
QV_TALL_EXPORT long qv_populate_page_table_chunk_tall(long space, unsigned long max_pages);
QV_TALL_EXPORT long qv_pretouch_committed_pages_tall(unsigned long max_touches, unsigned long* touched);
QV_TALL_EXPORT long qv_get_pzone_for_addr_within_space_tall(long space, void* addr);
/* space -1 asks the fixed-address mappings. */
QV_TALL_EXPORT long qv_get_backing_storage_offset_tall(long space, void* addr);

/* Operations without a user-space implementation (EINVAL), and constants. */
QV_TALL_EXPORT long qv_mremap_tall(unsigned long, unsigned long, unsigned long, int);
QV_TALL_EXPORT long qv_mbatch_remap_tall(unsigned long, unsigned long, unsigned long, int);
QV_TALL_EXPORT long qv_mbatch_protect_tall(unsigned long, unsigned long, int, int);
QV_TALL_EXPORT long qv_munshatter_tall(unsigned long, unsigned long, unsigned long, int, int, int);
QV_TALL_EXPORT long qv_mprobe2_tall(int, unsigned long, int, unsigned long, unsigned long);
QV_TALL_EXPORT long qv_mprobe_tall(int, unsigned long, int, unsigned long);
QV_TALL_EXPORT long qv_mbatch_start_tall(void);
QV_TALL_EXPORT long qv_mbatch_commit_tall(void);
QV_TALL_EXPORT long qv_mbatch_abort_tall(void);
QV_TALL_EXPORT long qv_tlb_invalidate_tall(void);
QV_TALL_EXPORT long qv_probe_segv_tall(unsigned long);
QV_TALL_EXPORT long qv_ktl_is_coredumping_tall(void);
QV_TALL_EXPORT int qv_select_partition_tall(int);
QV_TALL_EXPORT int qv_set_lock_flag_tall(unsigned long, unsigned long);
QV_TALL_EXPORT int qv_get_elastic_tall(void);
QV_TALL_EXPORT int qv_is_running_on_container_tall(void); /* 0 */
QV_TALL_EXPORT int qv_xmd_api_version_tall(void);         /* 140 */
/* Writes "ktl-dev-9999" (at most 30 bytes) and its length. */
QV_TALL_EXPORT long qv_ktl_version_tall(char* buffer, unsigned long* length);

/* Zones and accounts. Arguments named "ignored" are not used. */
QV_TALL_EXPORT int64_t qv_create_pzone_tall(uint64_t start_bytes, uint64_t initial_bytes, uint64_t max_bytes,
                                            int flags);
QV_TALL_EXPORT int64_t qv_pmem_set_maximum_tall(int ignored, uint64_t bytes);
QV_TALL_EXPORT int64_t qv_pmem_set_account_maximum_tall(int ignored, int64_t account, int64_t bytes);
/* A negative account allows partial results; its low 8 bits are the id. */
QV_TALL_EXPORT int64_t qv_pmem_fund_account_tall(int ignored, int64_t account, int64_t bytes);
QV_TALL_EXPORT int64_t qv_pmem_get_prezero_stats_tall(int ignored, uint64_t, uint64_t);
/* buffer: a qv_tall_account_usage_buffer_t; *size bytes of it are cleared first. */
QV_TALL_EXPORT int64_t qv_pmem_get_account_usage_tall(int ignored, void* buffer, uint64_t* size);
/* buffer: a qv_tall_fund_stats_t. */
QV_TALL_EXPORT int64_t qv_pmem_get_fund_stats_tall(void* buffer, uint64_t size);
QV_TALL_EXPORT int64_t qv_pmem_set_account_funds_tall(int ignored, uint64_t, uint64_t, uint64_t);
QV_TALL_EXPORT int64_t qv_pmem_set_accounts_to_credit_tall(int ignored, int64_t account, uint64_t list);
QV_TALL_EXPORT int64_t qv_pmem_reset_account_watermarks_tall(int64_t account);
QV_TALL_EXPORT int64_t qv_pmem_prezero_tall(uint64_t, uint64_t);
/* Pre-funds up to pages pages for account 2; returns the pages still to do. */
QV_TALL_EXPORT int qv_pmem_prefill_scrubbed_freelist_chunk_tall(int ignored, int pages);
QV_TALL_EXPORT int qv_pmem_prefill_scrubbed_freelist_tall(int ignored);
QV_TALL_EXPORT int64_t qv_pmem_uncommit_all_memory_tall(void);
QV_TALL_EXPORT int64_t qv_pmem_subsys_initialized_tall(void);
QV_TALL_EXPORT int64_t qv_pmem_using_transparent_huge_pages_tall(void);
QV_TALL_EXPORT int64_t qv_pmem_using_explicit_huge_pages_tall(void);
QV_TALL_EXPORT int64_t qv_pmem_backing_storage_fd_tall(void);
QV_TALL_EXPORT int qv_pmem_get_rcontrol_tall(void);

/* Statistics. */
QV_TALL_EXPORT int64_t qv_report_stats_tall(void);
QV_TALL_EXPORT int64_t qv_get_stats_for_space_tall(int64_t space, qv_tall_space_stats_t* stats);
QV_TALL_EXPORT int64_t qv_get_stats_for_pmem_tall(qv_tall_pmem_stats_t* stats);
QV_TALL_EXPORT int64_t qv_get_stats_for_pzone_tall(int64_t zone, qv_tall_pzone_stats_t* stats);
QV_TALL_EXPORT int64_t qv_reset_watermarks_for_pzone_tall(int64_t zone);
QV_TALL_EXPORT int64_t qv_pmem_get_peak_committed_tall(uint64_t* peak_bytes, int account);
QV_TALL_EXPORT int64_t qv_pmem_is_funded_tall(int64_t backing_storage_offset);
QV_TALL_EXPORT int64_t qv_refresh_free_memory_tall(void);
QV_TALL_EXPORT int64_t qv_get_total_mapped_size_tall(void);
QV_TALL_EXPORT int64_t qv_get_total_populated_size_tall(void);
QV_TALL_EXPORT int64_t qv_get_internal_usage_tall(void);

#ifdef __cplusplus
}
#endif

#endif /* QV_TALL_H */
