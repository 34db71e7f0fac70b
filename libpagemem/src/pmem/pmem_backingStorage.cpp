/*
 * Sets up the process's single backing-storage file and manages the memory behind it. initialize
 * must run first: it reads /proc/meminfo, checks that enough memory exists, and creates the file.
 * It tries, in order, a memfd, an unnamed O_TMPFILE, and a named file that is unlinked at once. It
 * then settles the transparent-huge-page mode and builds the signal mask. Pages are then committed
 * with fallocate or with mmap plus touching, and released by punching holes.
 * _committed_watermark_bytes records how far commits have reached, so resize never shrinks the
 * file below committed memory. Regions are mapped at fixed addresses and faulted in by madvise
 * population, MAP_POPULATE or a touch loop.
 */
#include "pmem/pmem_backingStorage.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pmem/pmem_helper.hpp"
#include "utils/errno_keeper.hpp"
#include "utils/log.hpp"
#include "utils/os.hpp"

#ifndef MFD_CLOEXEC
// These four values are defined only when the system headers lack them, so the flags can still be
// passed to memfd_create and madvise.
#define MFD_CLOEXEC 0x0001U
#endif
#ifndef MFD_HUGETLB
#define MFD_HUGETLB 0x0004U
#endif
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Stays -1 until create_file or create_memfd_file succeeds; close_fd sets it back to -1 only when
// close succeeds.
int PMEM_BackingStorage::_file_descriptor = -1;
uint64_t PMEM_BackingStorage::_file_size = 0;
uint64_t PMEM_BackingStorage::_initial_committed_bytes = 0;
uint64_t PMEM_BackingStorage::_max_committed_bytes = 0;
bool PMEM_BackingStorage::_use_explicit_huge_pages = false;
bool PMEM_BackingStorage::_use_transparent_huge_pages = false;
bool PMEM_BackingStorage::_using_explicit_huge_pages = false;
bool PMEM_BackingStorage::_using_transparent_huge_pages = false;
bool PMEM_BackingStorage::_madvise_transparent_huge_pages = false;
bool PMEM_BackingStorage::_aggressively_acquire_thp = false;
// The three meminfo values stay -1 when /proc/meminfo lacks their line, and every check skips a
// value still at -1.
int64_t PMEM_BackingStorage::_mem_available_bytes = -1;
int64_t PMEM_BackingStorage::_huge_page_size_bytes = -1;
int64_t PMEM_BackingStorage::_huge_pages_free = -1;
// Highest offset + committed bytes reached by any commit_memory call; resize reads it so the file
// never becomes shorter than committed memory.
std::atomic<uint64_t> PMEM_BackingStorage::_committed_watermark_bytes{0};
// Filled in by initialize and used only around fallocate in commit_memory_block_fallocate.
sigset_t PMEM_BackingStorage::_signals_to_block;
// Sink for the unsafe touch loop: each read is stored to a volatile object, so the compiler must
// keep it and the page gets faulted in.
volatile char PMEM_BackingStorage::_volatile_char = 0;

namespace {

constexpr int path_buffer_size = 256;
constexpr const char* normal_mount_points[] = {"/dev/shm", "/run/shm"};
constexpr const char* huge_mount_points[] = {"/dev/hugepages"};
constexpr const char* thp_enabled_file = "/sys/kernel/mm/transparent_hugepage/enabled";
constexpr const char* thp_shmem_enabled_file = "/sys/kernel/mm/transparent_hugepage/shmem_enabled";

// When false, map_region drops MAP_POPULATE and populate_by_kernel returns 1, so only the touch
// loop faults pages in.
std::atomic<bool> kernel_population_enabled{true};

// First line of a file, or false when it cannot be read.
bool read_first_line(const char* path, char* buffer, int size) {
  // The "e" mode flag is the glibc extension that opens the file close-on-exec.
  FILE* file = fopen(path, "re");
  if (file == nullptr) return false;
  bool read = fgets(buffer, size, file) != nullptr;
  fclose(file);
  return read;
}

// Returns an empty string when the flag is off, so the matching %s in log_created's message prints
// nothing.
const char* when(bool flag, const char* text) { return flag ? text : ""; }

}  // namespace

// Returns 0 on success and -1 on failure. Only the meminfo check and the mode conflict go through
// fail with an explicit errno; a failed create_file leaves its own errno.
int PMEM_BackingStorage::initialize(uint64_t initial_committed_bytes, uint64_t max_committed_bytes,
                                    bool use_explicit_huge_pages, bool use_transparent_huge_pages,
                                    bool aggressively_acquire_thp, const char* path) {
  if (use_explicit_huge_pages && use_transparent_huge_pages) {
    log(QV_TALL_LOG_FAILURE, "Cannot use explicit huge pages and transparent huge pages together");
    return fail(EINVAL);
  }
  _initial_committed_bytes = initial_committed_bytes;
  _max_committed_bytes = max_committed_bytes;
  _use_explicit_huge_pages = use_explicit_huge_pages;
  _use_transparent_huge_pages = use_transparent_huge_pages;

  // The meminfo values are needed by the check below and, through _huge_page_size_bytes, by
  // run_thp_probe and the mmap commit path.
  fetch_system_meminfo_values();
  if (!check_system_meminfo_values()) return fail(ENOMEM);
  // The file has to exist before the THP branch, because set_thp_flags_for_memfd and
  // set_thp_flags_for_tmpfs are what set _madvise_transparent_huge_pages.
  if (!create_file(file_name, path)) return -1;

  // In madvise mode the caller's flag forces aggressive acquisition. Otherwise kernels from 4.19.7
  // on run the probe and commit with fallocate, and older kernels commit through mmap plus
  // touching.
  if (_madvise_transparent_huge_pages) {
    if (aggressively_acquire_thp) {
      _aggressively_acquire_thp = true;
    } else if (os::kernel_at_least(4, 19, 7)) {
      if (!run_thp_probe()) return -1;
      _aggressively_acquire_thp = false;
    } else {
      _aggressively_acquire_thp = true;
    }
  }

  // Every signal except the synchronous fault signals gets blocked during fallocate; blocking
  // SIGSEGV or SIGBUS while it is raised by a fault gives undefined behaviour.
  sigfillset(&_signals_to_block);
  sigdelset(&_signals_to_block, SIGILL);
  sigdelset(&_signals_to_block, SIGBUS);
  sigdelset(&_signals_to_block, SIGFPE);
  sigdelset(&_signals_to_block, SIGSEGV);
  return 0;
}

// Reads lines until all three values are found or the file ends, and leaves any value already set
// untouched. Each offset is the label length plus one: "MemAvailable:   8000 kB" gives 8000 * 1024
// = 8192000 bytes, because strtoll skips the spaces. HugePages_Free is a page count and is not
// scaled.
void PMEM_BackingStorage::fetch_system_meminfo_values() {
  FILE* file = fopen("/proc/meminfo", "re");
  if (file == nullptr) return;
  char line[256];
  while ((_mem_available_bytes == -1 || _huge_pages_free == -1 || _huge_page_size_bytes == -1) &&
         fgets(line, sizeof(line), file) != nullptr) {
    size_t length = strlen(line);
    if (_mem_available_bytes == -1 && strstr(line, "MemAvailable:") != nullptr && length > 14)
      _mem_available_bytes = strtoll(line + 14, nullptr, 10) * 1024;
    else if (_huge_pages_free == -1 && strstr(line, "HugePages_Free:") != nullptr && length > 16)
      _huge_pages_free = strtoll(line + 16, nullptr, 10);
    else if (_huge_page_size_bytes == -1 && strstr(line, "Hugepagesize:") != nullptr && length > 14)
      _huge_page_size_bytes = strtoll(line + 14, nullptr, 10) * 1024;
  }
  fclose(file);
}

// With explicit huge pages this never fails. If free huge pages * huge page size is below the
// initial commitment, it falls back to normal pages: for example, 100 * 2 MiB = 200 MiB against
// 256 MiB needed. Clearing _use_explicit_huge_pages here makes create_file look for tmpfs instead
// of hugetlbfs.
bool PMEM_BackingStorage::check_system_meminfo_values() {
  if (_use_explicit_huge_pages) {
    _using_explicit_huge_pages = true;
    if (_huge_pages_free != -1 && _huge_page_size_bytes != -1) {
      uint64_t have = static_cast<uint64_t>(_huge_pages_free) * static_cast<uint64_t>(_huge_page_size_bytes);
      if (have < _initial_committed_bytes) {
        log(QV_TALL_LOG_DEGRADATION,
            "The number of available huge pages is not enough to fund the backing storage (have %lu bytes, need %lu "
            "bytes)",
            have, _initial_committed_bytes);
        _use_explicit_huge_pages = false;
        _using_explicit_huge_pages = false;
      }
    }
    return true;
  }
  // Fails only when MemAvailable was found and is smaller than the initial commitment.
  if (_mem_available_bytes != -1 && static_cast<uint64_t>(_mem_available_bytes) < _initial_committed_bytes) {
    log(QV_TALL_LOG_FAILURE,
        "Available physical memory is not enough to fund the backing storage (have %lu bytes, need %lu bytes)",
        static_cast<uint64_t>(_mem_available_bytes), _initial_committed_bytes);
    return false;
  }
  return true;
}

bool PMEM_BackingStorage::is_required_file_system(long type) {
  // Reads the flag that check_system_meminfo_values may already have cleared.
  return _use_explicit_huge_pages ? is_file_system_hugetlbfs(type) : is_file_system_tmpfs(type);
}

const char* PMEM_BackingStorage::required_file_system_name() {
  return _use_explicit_huge_pages ? "hugetlbfs" : "tmpfs";
}

bool PMEM_BackingStorage::has_room(uint64_t available_bytes) {
  // Zero free space counts as room. Otherwise, 1 GiB free against a 2 GiB maximum commitment is
  // refused.
  return available_bytes == 0 || available_bytes >= _max_committed_bytes;
}

void PMEM_BackingStorage::log_created(const char* format, const char* where) {
  // The format must take four %s: the location, then the three optional phrases from when().
  log(QV_TALL_LOG_INFO, format, where, when(_use_explicit_huge_pages, " using explicit huge pages"),
      when(_using_transparent_huge_pages, " using transparent huge pages"),
      when(_madvise_transparent_huge_pages, " in madvise mode"));
}

// With an explicit path, only that directory is tried. Without one, a memfd comes first, then the
// default mount points. In either case an unnamed O_TMPFILE file is tried before a named one. On
// failure it returns false with errno set.
bool PMEM_BackingStorage::create_file(const char* name, const char* path) {
  char directory[path_buffer_size];
  if (path != nullptr) {
    // A directory that does not fit the buffer is refused rather than cut.
    if (strlen(path) >= sizeof(directory) || !check_mount_point(path)) {
      log(QV_TALL_LOG_FAILURE, "The specified mount point %s is not suitable for the backing storage", path);
      errno = EINVAL;
      return false;
    }
    strcpy(directory, path);
  } else {
    if (create_memfd_file(name)) return true;
    if (!find_mount_point(directory, sizeof(directory))) {
      log(QV_TALL_LOG_FAILURE, "Could not find a suitable mount point for the backing storage");
      const int32_t* rev = os::kernelrev();
      // The hint is logged only with explicit huge pages on kernels up to 4.14.
      if (_use_explicit_huge_pages && (rev[0] < 4 || (rev[0] == 4 && rev[1] <= 14)))
        log(QV_TALL_LOG_FAILURE,
            "Possible solution is to specify -XX:OrbexNoKTLBackingStoragePath, pointing to configured hugetlbfs");
      errno = ENOENT;
      return false;
    }
  }

  // O_TMPFILE creates a file with no name in the directory; when the kernel or file system refuses
  // it, a named file is tried next.
  int fd = open(directory, O_RDWR | O_EXCL | O_CLOEXEC | O_TMPFILE, 0600);
  if (fd != -1) {
    _file_descriptor = fd;
    _file_size = 0;
    set_thp_flags_for_tmpfs(directory);
    log_created("Created the backing storage as an anonymous file in %s%s%s%s", directory);
    return true;
  }

  char file[PATH_MAX];
  // For example "/dev/shm/vordo_heap.1234". The pid keeps concurrent processes apart, and O_EXCL
  // refuses a name that already exists.
  snprintf(file, sizeof(file), "%s/%s.%d", directory, name, static_cast<int>(getpid()));
  fd = open(file, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd == -1) {
    ErrnoKeeper keep;
    log(QV_TALL_LOG_FAILURE, "Could not create the backing storage at %s (errno=%d)", file, errno);
    return false;
  }
  // Unlinking removes the name right away, so the file lives only as long as the descriptor; if
  // unlinking fails the descriptor is closed and creation fails.
  if (unlink(file) != 0) {
    ErrnoKeeper keep;
    log(QV_TALL_LOG_FAILURE, "Could not unlink the backing storage file name %s (errno=%d)", file, errno);
    close(fd);
    return false;
  }
  _file_descriptor = fd;
  _file_size = 0;
  set_thp_flags_for_tmpfs(directory);
  log_created("Created the backing storage at %s%s%s%s", file);
  return true;
}

// Applies the same type and room checks as check_mount_point to the memfd. Every failure closes
// the descriptor and returns false, and create_file then falls back to mount points, which is why
// failures are logged only as information.
bool PMEM_BackingStorage::create_memfd_file(const char* name) {
  char memfd_name[path_buffer_size];
  // Explicit huge pages add a ".hugetlbfs" suffix to the memfd name and MFD_HUGETLB to the flags.
  snprintf(memfd_name, sizeof(memfd_name), "%s%s", name, _use_explicit_huge_pages ? ".hugetlbfs" : "");
  unsigned flags = MFD_CLOEXEC | (_use_explicit_huge_pages ? MFD_HUGETLB : 0);
  int fd = static_cast<int>(syscall(SYS_memfd_create, memfd_name, flags));
  if (fd == -1) {
    log(QV_TALL_LOG_INFO, "Could not create the backing storage at /memfd:%s (errno=%d)", memfd_name, errno);
    return false;
  }
  struct statfs info;
  if (fstatfs(fd, &info) != 0) {
    log(QV_TALL_LOG_INFO, "Could not determine the type of the file system for /memfd:%s (errno=%d)", memfd_name,
        errno);
    close(fd);
    return false;
  }
  if (!is_required_file_system(static_cast<long>(info.f_type))) {
    log(QV_TALL_LOG_INFO, "The type of the file system for /memfd:%s is not %s", memfd_name,
        required_file_system_name());
    close(fd);
    return false;
  }
  // Free space in bytes is the blocks available to unprivileged users times the block size.
  uint64_t available = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize);
  if (!has_room(available)) {
    log(QV_TALL_LOG_INFO, "The file system size limit set for /memfd:%s is too small (have %lu bytes, need %lu bytes)",
        memfd_name, available, _max_committed_bytes);
    close(fd);
    return false;
  }
  _file_descriptor = fd;
  _file_size = 0;
  set_thp_flags_for_memfd();
  // The extra 8 bytes fit the 7-character "/memfd:" prefix plus the terminating NUL.
  char where[path_buffer_size + 8];
  snprintf(where, sizeof(where), "/memfd:%s", memfd_name);
  log_created("Created the backing storage at %s%s%s%s", where);
  return true;
}

bool PMEM_BackingStorage::find_mount_point(char* buffer, uint64_t size) {
  // Candidates are tried in order. The first one that fits the buffer, with its NUL, and passes
  // check_mount_point is copied out.
  auto try_candidates = [&](const char* const* first, const char* const* last) {
    for (const char* const* candidate = first; candidate != last; candidate++) {
      if (strlen(*candidate) < size && check_mount_point(*candidate)) {
        strcpy(buffer, *candidate);
        return true;
      }
    }
    return false;
  };
  if (_use_explicit_huge_pages) return try_candidates(std::begin(huge_mount_points), std::end(huge_mount_points));
  return try_candidates(std::begin(normal_mount_points), std::end(normal_mount_points));
}

bool PMEM_BackingStorage::check_mount_point(const char* path) {
  // The directory has to allow read, write and search, since the backing file is created inside
  // it.
  if (access(path, R_OK | W_OK | X_OK) != 0) {
    log(QV_TALL_LOG_INFO, "Mount point %s is not accessible (errno=%d)", path, errno);
    return false;
  }
  struct statfs info;
  if (statfs(path, &info) != 0) {
    log(QV_TALL_LOG_INFO, "Could not determine the type of the file system mounted at %s (errno=%d)", path, errno);
    return false;
  }
  if (!is_required_file_system(static_cast<long>(info.f_type))) {
    log(QV_TALL_LOG_INFO, "The type of the file system mounted at %s is not %s", path, required_file_system_name());
    return false;
  }
  uint64_t available = static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize);
  if (!has_room(available)) {
    log(QV_TALL_LOG_INFO,
        "The file system size limit set for the mount point %s is too small (have %lu bytes, need %lu bytes)", path,
        available, _max_committed_bytes);
    return false;
  }
  return true;
}

bool PMEM_BackingStorage::is_thp_enabled() {
  char line[256];
  if (!read_first_line(thp_enabled_file, line, sizeof(line))) return false;
  // The bracketed word in the sysfs file marks the active mode; only madvise and always count, and
  // an unreadable file means disabled.
  return strstr(line, "[madvise]") != nullptr || strstr(line, "[always]") != nullptr;
}

// Both flags are reset first, so a failed read leaves THP off. "[advise]" gives madvise mode only
// when THP was requested. "[always]" turns THP on whether or not it was requested.
void PMEM_BackingStorage::set_thp_flags_for_memfd() {
  _using_transparent_huge_pages = false;
  _madvise_transparent_huge_pages = false;
  char line[256];
  if (!is_thp_enabled() || !read_first_line(thp_shmem_enabled_file, line, sizeof(line))) return;
  if (_use_transparent_huge_pages && strstr(line, "[advise]") != nullptr) {
    _using_transparent_huge_pages = true;
    _madvise_transparent_huge_pages = true;
  } else if (strstr(line, "[always]") != nullptr) {
    _using_transparent_huge_pages = true;
  }
}

// Requires THP enabled and a tmpfs directory. It reads the huge= option from the first mountinfo
// line whose text contains the directory path, and the flags follow the same rules as for a memfd.
void PMEM_BackingStorage::set_thp_flags_for_tmpfs(const char* directory) {
  _using_transparent_huge_pages = false;
  _madvise_transparent_huge_pages = false;
  struct statfs info;
  if (!is_thp_enabled() || statfs(directory, &info) != 0 || !is_file_system_tmpfs(static_cast<long>(info.f_type)))
    return;
  FILE* file = fopen("/proc/self/mountinfo", "re");
  if (file == nullptr) return;
  char line[1024];
  bool found = false;
  while (!found && fgets(line, sizeof(line), file) != nullptr) found = strstr(line, directory) != nullptr;
  fclose(file);
  if (!found) return;
  if (_use_transparent_huge_pages && strstr(line, "huge=advise") != nullptr) {
    _using_transparent_huge_pages = true;
    _madvise_transparent_huge_pages = true;
  } else if (strstr(line, "huge=always") != nullptr) {
    _using_transparent_huge_pages = true;
  }
}

// Maps two huge pages' worth so that one aligned huge page fits inside. For example, a mapping at
// 0x7f0000100000 with 2 MiB huge pages aligns to 0x7f0000200000. It writes one byte there under
// MADV_HUGEPAGE, then makes the whole mapping inaccessible without unmapping it. It fails only
// when mmap fails.
bool PMEM_BackingStorage::run_thp_probe() {
  uint64_t huge = _huge_page_size_bytes > 0 ? static_cast<uint64_t>(_huge_page_size_bytes) : page_size;
  void* mapping = mmap(nullptr, 2 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(mapping) + huge - 1) & ~(huge - 1);
  madvise(reinterpret_cast<void*>(aligned), huge, MADV_HUGEPAGE);
  *reinterpret_cast<volatile char*>(aligned) = 15;
  mprotect(mapping, 2 * huge, PROT_NONE);  // kept for the life of the process
  return true;
}

int PMEM_BackingStorage::resize(uint64_t new_size) {
  // Committing past the end of the file extends it: the file is never cut
  // below the committed memory, while size() stays the length asked for.
  uint64_t committed = committed_watermark_bytes();
  // The file length is the larger of the requested size and the watermark. Resizing to 4 MiB with
  // 6 MiB committed leaves a 6 MiB file, while _file_size records 4 MiB.
  uint64_t length = new_size > committed ? new_size : committed;
  int result;
  do {
    // ftruncate is retried while a signal interrupts it.
    result = ftruncate(_file_descriptor, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    log(QV_TALL_LOG_FAILURE, "Could not resize the backing storage to %lu bytes", new_size);
    return -1;
  }
  _file_size = new_size;
  log(QV_TALL_LOG_INFO, "The backing storage resized to %lu bytes", new_size);
  return 0;
}

// page_size is used as a bit mask, so the alignment test assumes a power of two. The range must
// not wrap and must end at or below _max_committed_bytes.
int PMEM_BackingStorage::commit_memory(uint64_t offset, uint64_t length, uint64_t& committed) {
  if ((offset & (page_size - 1)) != 0 || (length & (page_size - 1)) != 0 || offset + length < offset ||
      offset + length > _max_committed_bytes) {
    return fail(EINVAL);
  }
  committed = 0;
  int result = 0;
  // Blocks are committed in order and the loop stops at the first failure, so committed always
  // covers a prefix of the range.
  for (uint64_t block = offset; block < offset + length; block += page_size) {
    result = commit_memory_block(block);
    if (result != 0) break;
    committed += page_size;
  }
  // The watermark is raised even after a failure. For example, offset 4 MiB and length 6 MiB with
  // 2 MiB pages, failing on the third block, gives committed = 4 MiB and reached = 8 MiB.
  uint64_t reached = offset + committed;
  uint64_t watermark = _committed_watermark_bytes.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads watermark, so the loop retries until it stores
  // reached or sees another thread's value at least as high.
  while (reached > watermark &&
         !_committed_watermark_bytes.compare_exchange_weak(watermark, reached, std::memory_order_relaxed)) {
  }
  return result;
}

int PMEM_BackingStorage::commit_memory_block(uint64_t offset) {
  // Explicit huge pages and aggressive THP commit by mapping and touching; everything else
  // reserves space with fallocate.
  if (_use_explicit_huge_pages || _aggressively_acquire_thp) return commit_memory_block_mmap(offset);
  return commit_memory_block_fallocate(offset);
}

int PMEM_BackingStorage::commit_memory_block_fallocate(uint64_t offset) {
  sigset_t old_mask;
  // With the other signals blocked, no handler runs while fallocate works; the old mask is
  // restored inside an ErrnoKeeper scope, so fallocate's errno survives for the check below.
  pthread_sigmask(SIG_BLOCK, &_signals_to_block, &old_mask);
  int result = fallocate(_file_descriptor, 0, static_cast<off_t>(offset), static_cast<off_t>(page_size));
  {
    ErrnoKeeper keep;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  if (result == 0) return 0;
  // A full file system is reported as ENOMEM, the same as running out of memory.
  return fail(errno == ENOSPC ? ENOMEM : errno);
}

int PMEM_BackingStorage::commit_memory_block_mmap(uint64_t offset) {
  uint64_t huge = _huge_page_size_bytes > 0 ? static_cast<uint64_t>(_huge_page_size_bytes) : page_size;
  // Only a block starting on a huge-page boundary does any work; other blocks report success and
  // rely on the block at their boundary.
  if (offset % huge != 0) return 0;
  // A shared mapping faults the pages into the file itself, so they stay committed after munmap.
  void* mapping = mmap(nullptr, huge, PROT_READ | PROT_WRITE, MAP_SHARED, _file_descriptor, static_cast<off_t>(offset));
  if (mapping == MAP_FAILED) return -1;
  if (_madvise_transparent_huge_pages) madvise(mapping, huge, MADV_HUGEPAGE);
  int result =
      SafeFetch::is_safe_fetch32_available() ? touch_region_safe(mapping, huge) : touch_region_unsafe(mapping, huge);
  // Saving errno keeps the touch result's errno from being overwritten by munmap.
  int saved_errno = errno;
  munmap(mapping, huge);
  errno = saved_errno;
  return result;
}

int PMEM_BackingStorage::uncommit_memory(uint64_t offset, uint64_t length) {
  // Punching a hole frees the pages while keeping the file length, so later maps of the range see
  // zero-filled pages.
  return fallocate(_file_descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(length)) == 0
             ? 0
             : -1;
}

int PMEM_BackingStorage::uncommit_all_memory() {
  struct stat info;
  if (fstat(_file_descriptor, &info) != 0) return -1;
  // Commits can extend the file past _file_size, so the larger of the two lengths is released.
  uint64_t length = static_cast<uint64_t>(info.st_size);  // commits may have run past _file_size
  if (length < _file_size) length = _file_size;
  if (length == 0) return 0;  // nothing was ever committed or sized
  return uncommit_memory(0, length);
}

int PMEM_BackingStorage::map_region(void* address, uint64_t offset, uint64_t length, int protection, bool populate) {
  // Bounds are checked against _file_size, the requested size, and not against the watermark; a
  // range that wraps is refused too.
  if (offset + length > _file_size || offset + length < offset) return fail(EINVAL);
  const bool by_kernel = populate && kernel_population_enabled.load(std::memory_order_relaxed);
  // MAP_FIXED replaces whatever is mapped at address. MAP_POPULATE is added only when population
  // was asked for and the kernel path is enabled.
  int flags = MAP_SHARED | MAP_FIXED | (by_kernel ? MAP_POPULATE : 0);
  void* mapped = mmap(address, length, protection, flags, _file_descriptor, static_cast<off_t>(offset));
  // Any result other than address is undone and reported as EINVAL; a failed mmap keeps its own
  // errno.
  if (mapped != address) {
    if (mapped != MAP_FAILED) {
      munmap(mapped, length);
      errno = EINVAL;
    }
    return -1;
  }
  if (_madvise_transparent_huge_pages) madvise(address, length, MADV_HUGEPAGE);
  // MAP_POPULATE is the kernel's population too: with that switched off the
  // touch loop does the same work (MAP_POPULATE skips unreadable mappings).
  if (populate && !by_kernel && (protection & PROT_READ) != 0) touch_region_by_loop(address, length, false);
  return 0;
}

int PMEM_BackingStorage::unmap_region(void* address, uint64_t offset, uint64_t length) {
  // The same bounds and wrap check as map_region.
  if (offset + length > _file_size || offset + length < offset) return fail(EINVAL);
  return munmap(address, length) == 0 ? 0 : -1;
}

void PMEM_BackingStorage::set_kernel_population_enabled(bool enabled) {
  kernel_population_enabled.store(enabled, std::memory_order_relaxed);
}

// The kernel's population beats the touch loop on every kind of page, and
// which advice is the faster depends on the pages. A read fault maps the
// resident neighbours of a page along with it, so MADV_POPULATE_READ is the
// cheaper for resident pages (MADV_POPULATE_WRITE takes about twice as long
// there). Pages that fallocate committed are cleared only at their first fault
// and have no neighbour ready to map, so there MADV_POPULATE_WRITE is the
// cheaper (about two thirds of the time of a read). A read fault maps a page
// of this shared file writable already, so either leaves it writable.
int PMEM_BackingStorage::populate_by_kernel(void* address, uint64_t length, bool untouched) {
  // A return of 1 tells the caller to fall back to the touch loop.
  if (!kernel_population_enabled.load(std::memory_order_relaxed)) return 1;
  // Pages committed by mmap and touching are already resident, so write population goes first only
  // for fallocate-committed pages that no mapping has touched yet.
  const bool committed_by_touching = _use_explicit_huge_pages || _aggressively_acquire_thp;
  if (untouched && !committed_by_touching) {
    int result = advise_population(address, length, MADV_POPULATE_WRITE);
    if (result != 1) return result;  // else a mapping without write permission, or no such advice
  }
  return advise_population(address, length, MADV_POPULATE_READ);
}

int PMEM_BackingStorage::advise_population(void* address, uint64_t length, int advice) {
  int result;
  do {
    result = madvise(address, length, advice);
  } while (result != 0 && (errno == EINTR || errno == EAGAIN));
  if (result == 0) return 0;
  // Any other failure returns -1 with errno left as madvise set it.
  return errno == EINVAL ? 1 : -1;  // EINVAL: a kernel without the advice
}

uint64_t PMEM_BackingStorage::touch_stride() {
  // One access per page is enough to fault it in, so the stride is the explicit huge page size
  // when known and the native small page otherwise.
  if (_use_explicit_huge_pages && _huge_page_size_bytes > 0) return static_cast<uint64_t>(_huge_page_size_bytes);
  return PMEM_Helper::native_small_page_size();
}

int PMEM_BackingStorage::touch_region_by_loop(void* address, uint64_t length, bool safe) {
  constexpr int error_value = 0xEFAC;
  char* base = static_cast<char*>(address);
  uint64_t stride = touch_stride();
  // Offsets step by stride from 0 while below length, so a partial last page still gets one
  // access.
  for (uint64_t at = 0; at < length; at += stride) {
    if (!safe) {
      _volatile_char = base[at];
    } else if (SafeFetch::safe_fetch32(reinterpret_cast<int*>(base + at), error_value) == error_value) {
      errno = EFAULT;
      return -1;
    }
  }
  return 0;
}

int PMEM_BackingStorage::touch_region_safe(void* address, uint64_t length) {
  // This path always passes untouched as false, so it tries read population only.
  int result = populate_by_kernel(address, length, false);
  return result != 1 ? result : touch_region_by_loop(address, length, true);
}

int PMEM_BackingStorage::touch_region_unsafe(void* address, uint64_t length, bool untouched) {
  int result = populate_by_kernel(address, length, untouched);
  return result != 1 ? result : touch_region_by_loop(address, length, false);
}

int PMEM_BackingStorage::close_fd() {
  // _file_descriptor is cleared only after a successful close.
  int result = close(_file_descriptor);
  if (result == 0) _file_descriptor = -1;
  return result == 0 ? 0 : -1;
}
