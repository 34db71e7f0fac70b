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
  const char* backing_storage_path;  /* directory of the backing file; NULL: memfd, then default mounts */
  uint64_t initial_committed_bytes;  /* committed when zones are created; kept for every space */
  uint64_t max_committed_bytes;      /* upper bound of the backing storage; >> 21 = physical pages */
  bool use_explicit_huge_pages;      /* hugetlbfs */
  bool use_transparent_huge_pages;   /* transparent huge pages in advise mode */
  bool aggressively_acquire_thp;     /* commit by mapping and touching instead of preallocation */
  bool prefund;                      /* commit the whole initial size when zones are created */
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
  uint64_t balance;            /* bytes the account may still allocate */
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

#ifdef __cplusplus
}
#endif

#endif /* QV_TALL_H */
