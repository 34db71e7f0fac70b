// The one backing-storage file of the process (anonymous memfd, tmpfs or
// hugetlbfs). Physical page N is the 2 MiB at offset N << page_shift: committed
// (given memory) page by page, mapped with shared fixed mappings and
// released by punching holes.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "utils/page_geometry.hpp"

class PMEM_BackingStorage {
 public:
  static constexpr const char* file_name = "vordo_heap";
  static constexpr long tmpfs_magic = 0x01021994;
  static constexpr long hugetlbfs_magic = 0x958458f6;

  static int initialize(uint64_t initial_committed_bytes, uint64_t max_committed_bytes, bool use_explicit_huge_pages,
                        bool use_transparent_huge_pages, bool aggressively_acquire_thp, const char* path);
  static int resize(uint64_t new_size);

  // Commits [offset, offset + length); committed receives the bytes committed
  // (also when a block fails part way).
  static int commit_memory(uint64_t offset, uint64_t length, uint64_t& committed);
  static int commit_memory_block(uint64_t offset);
  static int commit_memory_block_fallocate(uint64_t offset);
  static int commit_memory_block_mmap(uint64_t offset);
  static int uncommit_memory(uint64_t offset, uint64_t length);
  static int uncommit_all_memory();

  static int map_region(void* address, uint64_t offset, uint64_t length, int protection, bool populate);
  static int unmap_region(void* address, uint64_t offset, uint64_t length);

  // Fault pages in; -1 when a page cannot be faulted in. Both use the kernel's
  // own population where it has it and fall back to touching every page.
  // untouched: no mapping has touched the pages since they were committed.
  static int touch_region_safe(void* address, uint64_t length);
  static int touch_region_unsafe(void* address, uint64_t length, bool untouched = false);
  // The touch loop alone, and the switch that keeps the kernel's population
  // (MADV_POPULATE_READ, MAP_POPULATE) out: benchmarks compare both paths.
  static int touch_region_by_loop(void* address, uint64_t length, bool safe);
  static void set_kernel_population_enabled(bool enabled);

  static int close_fd();

  // Start-up helpers.
  static void fetch_system_meminfo_values();
  static bool check_system_meminfo_values();
  static bool create_file(const char* name, const char* path);
  static bool create_memfd_file(const char* name);
  static bool find_mount_point(char* buffer, uint64_t size);
  static bool check_mount_point(const char* path);
  static bool is_thp_enabled();
  static void set_thp_flags_for_memfd();
  static void set_thp_flags_for_tmpfs(const char* directory);
  static bool is_file_system_tmpfs(long type) { return type == tmpfs_magic; }
  static bool is_file_system_hugetlbfs(long type) { return type == hugetlbfs_magic; }

  static int backing_storage_fd() { return _file_descriptor; }
  static uint64_t size() { return _file_size; }
  static bool using_transparent_huge_pages() { return _using_transparent_huge_pages; }
  static bool using_explicit_huge_pages() { return _using_explicit_huge_pages; }
  static bool madvise_transparent_huge_pages() { return _madvise_transparent_huge_pages; }
  static bool aggressively_acquire_thp() { return _aggressively_acquire_thp; }
  static int64_t huge_page_size_bytes() { return _huge_page_size_bytes; }
  static int64_t mem_available_bytes() { return _mem_available_bytes; }
  static int64_t huge_pages_free() { return _huge_pages_free; }
  static uint64_t max_committed_bytes() { return _max_committed_bytes; }
  static uint64_t committed_watermark_bytes() { return _committed_watermark_bytes.load(std::memory_order_relaxed); }
  static void set_committed_watermark_bytes(uint64_t bytes) {
    _committed_watermark_bytes.store(bytes, std::memory_order_relaxed);
  }

 private:
  // Which file system a backing file must live on, and its name for messages.
  static bool is_required_file_system(long type);
  static const char* required_file_system_name();
  // Free space of a file system in bytes is 0 or at least the maximum.
  static bool has_room(uint64_t available_bytes);
  static bool run_thp_probe();
  static void log_created(const char* format, const char* where);
  // madvise(MADV_POPULATE_*); 1 when the kernel lacks it.
  static int populate_by_kernel(void* address, uint64_t length, bool untouched);
  static int advise_population(void* address, uint64_t length, int advice);
  static uint64_t touch_stride();

  static int _file_descriptor;
  static uint64_t _file_size;
  static uint64_t _initial_committed_bytes;
  static uint64_t _max_committed_bytes;
  static bool _use_explicit_huge_pages;
  static bool _use_transparent_huge_pages;
  static bool _using_explicit_huge_pages;
  static bool _using_transparent_huge_pages;
  static bool _madvise_transparent_huge_pages;
  static bool _aggressively_acquire_thp;
  static int64_t _mem_available_bytes;
  static int64_t _huge_page_size_bytes;
  static int64_t _huge_pages_free;
  static std::atomic<uint64_t> _committed_watermark_bytes;  // commits run on many threads
  static sigset_t _signals_to_block;
  static volatile char _volatile_char;
};
