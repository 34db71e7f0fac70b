// The backing storage on real memory file systems: where it is created, what
// committing and uncommitting really do to the file, mapping range checks and
// faulting pages in through the kernel or by touching.
#include <climits>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pmem_fixture.hpp"

using namespace pagemem_test;

namespace {

std::string first_line_of(const char* path) {
  // fgets reads at most 255 characters, so a longer line is cut.
  char line[256] = {0};
  FILE* file = fopen(path, "r");
  // An unreadable file gives an empty string, so none of the searches for bracketed modes below
  // will match.
  if (file == nullptr) return "";
  if (fgets(line, sizeof(line), file) == nullptr) line[0] = 0;
  fclose(file);
  return line;
}

bool has(const std::string& text, const char* fragment) { return text.find(fragment) != std::string::npos; }

// What this machine's transparent-huge-page settings mean for a memfd.
bool thp_expected_for_memfd(bool requested) {
  std::string enabled = first_line_of("/sys/kernel/mm/transparent_hugepage/enabled");
  // The selected mode is shown in brackets. Unless madvise or always is selected, a memfd never
  // gets transparent huge pages.
  if (!has(enabled, "[madvise]") && !has(enabled, "[always]")) return false;
  std::string shmem = first_line_of("/sys/kernel/mm/transparent_hugepage/shmem_enabled");
  // For shared memory, "advise" applies only when huge pages were requested, while "always"
  // applies either way.
  return (requested && has(shmem, "[advise]")) || has(shmem, "[always]");
}

// What this machine's settings mean for a tmpfs directory: the first
// mountinfo line naming it decides.
bool thp_expected_for_tmpfs(const char* directory, bool requested) {
  std::string enabled = first_line_of("/sys/kernel/mm/transparent_hugepage/enabled");
  if (!has(enabled, "[madvise]") && !has(enabled, "[always]")) return false;
  FILE* mounts = fopen("/proc/self/mountinfo", "r");
  char line[1024];
  std::string found;
  // Stops at the first line whose text contains the directory anywhere.
  while (mounts != nullptr && fgets(line, sizeof(line), mounts) != nullptr) {
    if (has(line, directory)) {
      found = line;
      break;
    }
  }
  if (mounts != nullptr) fclose(mounts);
  // The tmpfs mount options decide the same way: huge=advise only on request, huge=always
  // regardless.
  return (requested && has(found, "huge=advise")) || has(found, "huge=always");
}

std::string fd_target(int fd) {
  char link[64];
  char target[PATH_MAX] = {0};
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  // readlink does not add a terminator, so the length it returns bounds the string.
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// From here on the kernel refuses O_TMPFILE opens as a file system without
// support for them would.
void refuse_unnamed_files() {
  // The first instruction loads the system call number. Anything other than openat jumps 3 ahead
  // to ALLOW. For openat the flags argument is loaded, and if the O_TMPFILE bit is set the call
  // fails with EOPNOTSUPP; otherwise it jumps 1 ahead to ALLOW.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 020000000 /* __O_TMPFILE */, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // The kernel accepts a seccomp filter from a process without CAP_SYS_ADMIN only after
  // no_new_privs is set.
  ASSERT_EQ(0, prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
  // The filter stays in force for the rest of the test process.
  ASSERT_EQ(0, prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program));
}

// Builds the ending that the creation log line carries for each kind of huge page in use.
std::string suffix(bool explicit_pages, bool thp) {
  std::string text;
  if (explicit_pages) text += " using explicit huge pages";
  if (thp) text += " using transparent huge pages";
  return text;
}

}  // namespace

class BackingStorageTest : public PmemTest {};

TEST_F(BackingStorageTest, DefaultIsAnAnonymousMemfd) {
  ASSERT_EQ(0, start());
  bool thp = thp_expected_for_memfd(false);
  // Whether the message names transparent huge pages depends on this machine's settings, so the
  // expected text is built from them.
  EXPECT_TRUE(was_logged(QV_TALL_LOG_INFO, "Created the backing storage at /memfd:vordo_heap" + suffix(false, thp)));
  EXPECT_EQ(thp, PMEM::using_transparent_huge_pages());
  EXPECT_FALSE(PMEM::using_explicit_huge_pages());
  // The descriptor's link target shows the memfd name with " (deleted)", as memfd links always do.
  EXPECT_EQ("/memfd:vordo_heap (deleted)", fd_target(PMEM::backing_storage_fd()));
  // The file starts empty; resizing and committing come later.
  EXPECT_EQ(0u, PMEM_BackingStorage::size());
  // The descriptor is close-on-exec.
  EXPECT_EQ(FD_CLOEXEC, fcntl(PMEM::backing_storage_fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(BackingStorageTest, TransparentHugePageRequestFollowsThisMachine) {
  ASSERT_EQ(0, start(PmemSetup{.transparent_huge_pages = true}));
  EXPECT_EQ(thp_expected_for_memfd(true), PMEM::using_transparent_huge_pages());
}

TEST_F(BackingStorageTest, HostDirectoryGetsAnUnnamedFile) {
  ASSERT_EQ(0, start(PmemSetup{.path = "/dev/shm"}));
  // The creation message is the last line logged during start-up.
  std::string created = logged().back().text;
  EXPECT_EQ(0u, created.find("Created the backing storage as an anonymous file in /dev/shm")) << created;
  EXPECT_EQ(thp_expected_for_tmpfs("/dev/shm", false), PMEM::using_transparent_huge_pages());
  std::string target = fd_target(PMEM::backing_storage_fd());
  // The unnamed file lives in /dev/shm, and its link target marks it deleted because it never had
  // a name.
  EXPECT_EQ(0u, target.find("/dev/shm/")) << target;
  EXPECT_TRUE(has(target, "(deleted)")) << target;
}

TEST_F(BackingStorageTest, WithoutUnnamedFilesTheNamedFileIsUnlinkedAtOnce) {
  // From here on O_TMPFILE opens fail, so start-up has to create a named file.
  refuse_unnamed_files();
  ASSERT_EQ(0, start(PmemSetup{.path = "/dev/shm"}));
  // The fallback name is the base name followed by the process id.
  std::string name = "/dev/shm/vordo_heap." + std::to_string(getpid());
  EXPECT_TRUE(was_logged_containing("Created the backing storage at " + name));
  // The name is removed right after creation, while the descriptor keeps the file.
  EXPECT_NE(0, access(name.c_str(), F_OK));  // nothing left under the name
  EXPECT_EQ(name + " (deleted)", fd_target(PMEM::backing_storage_fd()));
}

TEST_F(BackingStorageTest, UnsuitableDirectoriesFailWithAClearMessage) {
  struct Case {
    const char* path;
    std::string detail;
  };
  const Case cases[] = {
      {"/nonexistent-pagemem-dir", "Mount point /nonexistent-pagemem-dir is not accessible (errno=2)"},
      {"/proc", "The type of the file system mounted at /proc is not tmpfs"},
  };
  for (const Case& c : cases) {
    clear_log();
    // create_file is called directly so that each path's two messages can be checked: an INFO line
    // with the reason, then a FAILURE line.
    EXPECT_FALSE(PMEM_BackingStorage::create_file("vordo_heap", c.path)) << c.path;
    EXPECT_TRUE(was_logged(QV_TALL_LOG_INFO, c.detail)) << c.path;
    EXPECT_TRUE(was_logged(QV_TALL_LOG_FAILURE, std::string("The specified mount point ") + c.path +
                                                    " is not suitable for the backing storage"));
  }
  // Through start the same directory makes start-up fail as a whole.
  EXPECT_EQ(-1, start(PmemSetup{.path = "/nonexistent-pagemem-dir"}));
  EXPECT_FALSE(PMEM::initialized());
}

TEST_F(BackingStorageTest, ExplicitHugePagesFallBackWhenTheMachineHasTooFew) {
  PMEM_BackingStorage::fetch_system_meminfo_values();
  int64_t have = PMEM_BackingStorage::huge_pages_free() * PMEM_BackingStorage::huge_page_size_bytes();
  // The fallback can only be seen when free huge pages cannot cover the 4 initial pages.
  if (have >= static_cast<int64_t>(4 * PAGE)) GTEST_SKIP() << "this machine has free huge pages";
  ASSERT_EQ(0, start(PmemSetup{.initial_pages = 4, .explicit_huge_pages = true}));
  // 8388608 bytes is the 4 initial pages of 2 MiB.
  EXPECT_TRUE(was_logged(QV_TALL_LOG_DEGRADATION,
                         "The number of available huge pages is not enough to fund the backing storage (have " +
                             std::to_string(have) + " bytes, need 8388608 bytes)"));
  // After the fallback the file is an ordinary memfd, and nothing mentions explicit huge pages.
  EXPECT_FALSE(PMEM::using_explicit_huge_pages());
  EXPECT_FALSE(was_logged_containing("using explicit huge pages"));
  EXPECT_TRUE(was_logged_containing("Created the backing storage at /memfd:vordo_heap"));
}

TEST_F(BackingStorageTest, ExplicitHugePagesWithoutFreePagesCannotBeCommitted) {
  ASSERT_EQ(0, start(PmemSetup{.explicit_huge_pages = true}));
  ASSERT_TRUE(PMEM::using_explicit_huge_pages());
  EXPECT_TRUE(
      was_logged_containing("Created the backing storage at /memfd:vordo_heap.hugetlbfs using explicit huge pages"));
  PMEM_BackingStorage::fetch_system_meminfo_values();
  // The commit failure below can only happen when no huge page is free.
  if (PMEM_BackingStorage::huge_pages_free() != 0) GTEST_SKIP() << "this machine has free huge pages";
  uint64_t committed = 1;
  // committed starts at 1, so reading 0 afterwards shows the call reset it.
  EXPECT_EQ(-1, PMEM_BackingStorage::commit_memory(0, PAGE, committed));
  EXPECT_EQ(0u, committed);
}

TEST_F(BackingStorageTest, StartUpRefusals) {
  // Asking for both kinds of huge pages is refused before any file is made, so the descriptor
  // stays -1.
  EXPECT_EQ(-1, start(PmemSetup{.explicit_huge_pages = true, .transparent_huge_pages = true}));
  EXPECT_TRUE(was_logged(QV_TALL_LOG_FAILURE, "Cannot use explicit huge pages and transparent huge pages together"));
  EXPECT_EQ(-1, PMEM::backing_storage_fd());  // no file was created

  clear_log();
  // 2^28 pages of 2 MiB is 2^49 bytes.
  const uint64_t beyond_memory = uint64_t{1} << 28;  // pages: 512 TiB
  EXPECT_EQ(-1, start(PmemSetup{.max_pages = beyond_memory, .initial_pages = beyond_memory}));
  EXPECT_TRUE(was_logged_containing("Available physical memory is not enough to fund the backing storage (have "));
  // The memory check's failure is the first line logged, at level 1.
  EXPECT_EQ(1, logged().front().level);

  // With explicit huge pages the available memory is not the measure.
  clear_log();
  // The same initial size passes with explicit huge pages, and the available-memory check is not
  // logged at all.
  EXPECT_EQ(0, start(PmemSetup{.max_pages = 64, .initial_pages = beyond_memory, .explicit_huge_pages = true}));
  EXPECT_FALSE(was_logged_containing("Available physical memory"));
}

TEST_F(BackingStorageTest, CommitGivesMemoryAndUncommitPunchesItOut) {
  ASSERT_EQ(0, start());
  EXPECT_EQ(0u, committed_file_bytes());
  uint64_t committed = 0;
  // The watermark is the end of the highest committed range: offset 2 + length 4 = 6 pages.
  ASSERT_EQ(0, PMEM_BackingStorage::commit_memory(2 * PAGE, 4 * PAGE, committed));
  EXPECT_EQ(4 * PAGE, committed);
  EXPECT_EQ(4 * PAGE, committed_file_bytes());
  EXPECT_EQ(6 * PAGE, PMEM_BackingStorage::committed_watermark_bytes());

  // Punching out pages 3 and 4 leaves 2 of the 4 committed pages.
  ASSERT_EQ(0, PMEM_BackingStorage::uncommit_memory(3 * PAGE, 2 * PAGE));
  EXPECT_EQ(2 * PAGE, committed_file_bytes());
  ASSERT_EQ(0, PMEM_BackingStorage::uncommit_all_memory());
  EXPECT_EQ(0u, committed_file_bytes());
  // uncommit_all_memory empties the file but leaves the watermark at 6 pages.
  EXPECT_EQ(6 * PAGE, PMEM_BackingStorage::committed_watermark_bytes());  // the watermark only rises
}

TEST_F(BackingStorageTest, CommitRejectsMisalignedAndOutOfRangeRequests) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 8}));
  struct Case {
    uint64_t offset, length;
  };
  // The cases are: offset half a page, length not a whole page, 7 + 2 pages past the 8-page
  // maximum, and an offset so high that offset + length wraps around.
  for (Case c : {Case{PAGE / 2, PAGE}, Case{0, PAGE + 4096}, Case{7 * PAGE, 2 * PAGE},
                 Case{~uint64_t{0} - PAGE + 1, 2 * PAGE}}) {
    uint64_t committed = 77;
    EXPECT_FAILS_WITH(EINVAL, PMEM_BackingStorage::commit_memory(c.offset, c.length, committed));
    // Each refused call leaves committed at its earlier value of 77.
    EXPECT_EQ(77u, committed);
  }
  EXPECT_EQ(0u, committed_file_bytes());
  uint64_t committed = 0;
  // 6 + 2 = 8 pages ends exactly at the maximum and is accepted.
  EXPECT_EQ(0, PMEM_BackingStorage::commit_memory(6 * PAGE, 2 * PAGE, committed));  // ends exactly at the maximum
}

TEST_F(BackingStorageTest, CommitStopsAtTheFirstFailingBlock) {
  ASSERT_EQ(0, start());
  limit_file_size(4 * PAGE);  // the third block lies past what the kernel allows
  uint64_t committed = 0;
  EXPECT_FAILS_WITH(EFBIG, PMEM_BackingStorage::commit_memory(0, 5 * PAGE, committed));
  // The call fails with EFBIG yet reports the 4 pages it did commit. The watermark rises only to
  // those 4 pages.
  EXPECT_EQ(4 * PAGE, committed);
  EXPECT_EQ(4 * PAGE, PMEM_BackingStorage::committed_watermark_bytes());
  EXPECT_EQ(4 * PAGE, committed_file_bytes());
}

TEST_F(BackingStorageTest, ResizeNeverCutsOffCommittedMemory) {
  ASSERT_EQ(0, start());
  uint64_t committed = 0;
  ASSERT_EQ(0, PMEM_BackingStorage::commit_memory(0, 4 * PAGE, committed));  // extends the file to 8 MiB
  // Shrinking to 2 pages lowers size(), but the 4 committed pages stay in the file.
  ASSERT_EQ(0, PMEM_BackingStorage::resize(2 * PAGE));
  EXPECT_EQ(4 * PAGE, committed_file_bytes());
  EXPECT_EQ(2 * PAGE, PMEM_BackingStorage::size());
  char* area = reserve_pages(3);
  EXPECT_FAILS_WITH(EINVAL,
                    PMEM_BackingStorage::map_region(area, 0, 3 * PAGE, PROT_READ, false));  // checked against size()
  ASSERT_EQ(0, PMEM_BackingStorage::resize(16 * PAGE));
  EXPECT_EQ(16 * PAGE, PMEM_BackingStorage::size());
  // 33554432 bytes is 16 pages of 2 MiB.
  EXPECT_TRUE(was_logged(QV_TALL_LOG_INFO, "The backing storage resized to 33554432 bytes"));
}

TEST_F(BackingStorageTest, MappingIsCheckedAgainstTheFileLength) {
  ASSERT_EQ(0, start());
  ASSERT_EQ(0, PMEM_BackingStorage::resize(4 * PAGE));
  char* area = reserve_pages(5);
  ASSERT_NE(nullptr, area);
  ASSERT_EQ(0, PMEM_BackingStorage::map_region(area, 0, 4 * PAGE, PROT_READ | PROT_WRITE, false));
  // Writing to the first and last byte shows that all 4 pages are mapped writable.
  area[0] = 'a';
  area[4 * PAGE - 1] = 'z';
  // Offset 1 page + 4 pages ends at 5 pages, beyond the 4-page file. The map and the unmap of that
  // range are both refused.
  EXPECT_FAILS_WITH(EINVAL, PMEM_BackingStorage::map_region(area, PAGE, 4 * PAGE, PROT_READ, false));
  EXPECT_EQ(-1, PMEM_BackingStorage::unmap_region(area, PAGE, 4 * PAGE));
  EXPECT_EQ('a', area[0]);  // the refused calls left the mapping alone
  EXPECT_EQ(0, PMEM_BackingStorage::unmap_region(area, 0, 4 * PAGE));
}

TEST_F(BackingStorageTest, TouchingFaultsPagesInByKernelAndByLoop) {
  ASSERT_EQ(0, start());
  ASSERT_EQ(0, PMEM_BackingStorage::resize(4 * PAGE));
  uint64_t committed = 0;
  ASSERT_EQ(0, PMEM_BackingStorage::commit_memory(0, 4 * PAGE, committed));
  SafeFetch::initialize_safe_fetch32(safe_fetch32);
  struct Case {
    bool kernel;
    bool safe;
    bool untouched = false;  // pages taken for untouched since their commit (unsafe only)
    int protection = PROT_READ;
  };
  // Pages taken for untouched get the kernel's write population, which a
  // read-only mapping refuses: the read population must step in.
  for (Case c :
       {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}, Case{true, false, true, PROT_READ},
        Case{true, false, true, PROT_READ | PROT_WRITE}, Case{false, false, true, PROT_READ}}) {
    // Each kernel and loop setting is paired with the safe and the unsafe touch. The untouched
    // cases cover read-only and read-write mappings, with and without the kernel. Every case must
    // end with both pages resident.
    PMEM_BackingStorage::set_kernel_population_enabled(c.kernel);
    char* area = reserve_pages(2);
    ASSERT_EQ(0, PMEM_BackingStorage::map_region(area, 0, 2 * PAGE, c.protection, false));
    // A fresh mapping starts with nothing resident, so the count after touching comes from the
    // touch alone.
    EXPECT_EQ(0u, resident_bytes_of_mapping(area));
    int result = c.safe ? PMEM_BackingStorage::touch_region_safe(area, 2 * PAGE)
                        : PMEM_BackingStorage::touch_region_unsafe(area, 2 * PAGE, c.untouched);
    EXPECT_EQ(0, result);
    EXPECT_EQ(2 * PAGE, resident_bytes_of_mapping(area))
        << "kernel " << c.kernel << " safe " << c.safe << " untouched " << c.untouched << " prot " << c.protection;
    munmap(area, 2 * PAGE);
  }
  // Leaves kernel population enabled for the tests that follow.
  PMEM_BackingStorage::set_kernel_population_enabled(true);
}

TEST_F(BackingStorageTest, PopulatedMappingsArePresentByKernelAndByLoop) {
  ASSERT_EQ(0, start());
  ASSERT_EQ(0, PMEM_BackingStorage::resize(4 * PAGE));
  uint64_t committed = 0;
  ASSERT_EQ(0, PMEM_BackingStorage::commit_memory(0, 4 * PAGE, committed));
  struct Case {
    bool kernel;
    int protection;
    uint64_t resident;
  };
  // An unreadable mapping is left unpopulated rather than faulted on.
  for (Case c : {Case{true, PROT_READ | PROT_WRITE, 2 * PAGE}, Case{false, PROT_READ | PROT_WRITE, 2 * PAGE},
                 Case{true, PROT_READ, 2 * PAGE}, Case{false, PROT_READ, 2 * PAGE}, Case{false, PROT_NONE, 0}}) {
    // With populate set, map_region itself must make the pages resident, from file offset 1 page.
    // The unreadable case uses only the loop and must leave 0 pages resident.
    PMEM_BackingStorage::set_kernel_population_enabled(c.kernel);
    char* area = reserve_pages(2);
    ASSERT_EQ(0, PMEM_BackingStorage::map_region(area, PAGE, 2 * PAGE, c.protection, true));
    EXPECT_EQ(c.resident, resident_bytes_of_mapping(area)) << "kernel " << c.kernel << " prot " << c.protection;
    munmap(area, 2 * PAGE);
  }
  // Leaves kernel population enabled for the tests that follow.
  PMEM_BackingStorage::set_kernel_population_enabled(true);
}

TEST_F(BackingStorageTest, PagesThatCannotBeFaultedInAreReportedAsFailures) {
  ASSERT_EQ(0, start());
  ASSERT_EQ(0, PMEM_BackingStorage::resize(PAGE));
  SafeFetch::initialize_safe_fetch32(safe_fetch32);
  // A mapping reaching past the end of the file: its second page has no backing.
  void* area = mmap(nullptr, 2 * PAGE, PROT_READ, MAP_SHARED, PMEM::backing_storage_fd(), 0);
  ASSERT_NE(MAP_FAILED, area);
  PMEM_BackingStorage::set_kernel_population_enabled(true);
  // With kernel population, even the unsafe touch reports -1 for the page past the end.
  EXPECT_EQ(-1, PMEM_BackingStorage::touch_region_unsafe(area, 2 * PAGE));
  EXPECT_EQ(-1, PMEM_BackingStorage::touch_region_safe(area, 2 * PAGE));
  PMEM_BackingStorage::set_kernel_population_enabled(false);
  // Without the kernel the safe touch reads through safe_fetch32, which returns the error value
  // for the missing page, so the touch still reports -1.
  EXPECT_EQ(-1, PMEM_BackingStorage::touch_region_safe(area, 2 * PAGE));
  munmap(area, 2 * PAGE);
}

TEST_F(BackingStorageTest, CommitByMappingTouchesTheBlockIn) {
  ASSERT_EQ(0, start());
  ASSERT_EQ(0, PMEM_BackingStorage::resize(4 * PAGE));
  for (bool kernel : {true, false}) {
    PMEM_BackingStorage::set_kernel_population_enabled(kernel);
    // The kernel case commits the block at offset 0 and the loop case the block at 2 pages, so the
    // two commits do not overlap.
    uint64_t offset = kernel ? 0 : 2 * PAGE;
    ASSERT_EQ(0, PMEM_BackingStorage::commit_memory_block_mmap(offset));
    // The committed total rises from 1 page to 2 pages over the two rounds.
    EXPECT_EQ((kernel ? 1 : 2) * PAGE, committed_file_bytes());
  }
  // An offset that is not on a huge-page boundary returns 0 but commits nothing, so the total
  // stays at 2 pages.
  EXPECT_EQ(0, PMEM_BackingStorage::commit_memory_block_mmap(PAGE / 2));  // not a huge-page boundary: nothing
  EXPECT_EQ(2 * PAGE, committed_file_bytes());
}
