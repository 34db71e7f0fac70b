// Reservations and pages mapped at addresses the host chooses, checked
// through the memory and the process's maps file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

const int RW = PROT_READ | PROT_WRITE;

class FixedAddressTest : public PagememTest {
 protected:
  void SetUp() override {
    PagememTest::SetUp();
    standard_setup();
    range = free_aligned_range(8 * PAGE);
    ASSERT_EQ(0, qv_mreserve_tall(range, 8 * PAGE, 0)) << std::strerror(errno);
  }
  char* range = nullptr;
};

TEST_F(FixedAddressTest, PagesMappedInsideATrackedReservation) {
  EXPECT_EQ(QV_TALL_PAGE_MAPPED, qv_page_prot_tall(0, range, 0));  // reserved, no access
  ASSERT_EQ(0, qv_mmap_tall(range + PAGE, 2 * PAGE, RW, 1, 0)) << std::strerror(errno);
  EXPECT_EQ(QV_TALL_PAGE_MAPPED | 3, qv_page_prot_tall(0, range + 2 * PAGE, 0));
  EXPECT_EQ(QV_TALL_PAGE_MAPPED, qv_page_prot_tall(0, range + 3 * PAGE, 0));
  std::memset(range + PAGE, 0x5a, 2 * PAGE);

  // The page's backing-storage offset names the same memory as the file.
  const long offset = qv_get_backing_storage_offset_tall(-1, range + 2 * PAGE);
  ASSERT_GE(offset, 0);
  EXPECT_EQ(0, offset % static_cast<long>(PAGE));
  unsigned char byte = 0;
  ASSERT_EQ(1, pread(static_cast<int>(qv_pmem_backing_storage_fd_tall()), &byte, 1, offset + 17));
  EXPECT_EQ(0x5a, byte);
  EXPECT_EQ(int64_t(2 * PAGE), int64_t(usage(1).allocated));

  // A range with a page in use cannot be mapped again.
  EXPECT_FAILS_WITH(EFAULT, qv_mmap_tall(range, 2 * PAGE, RW, 1, 0));
  EXPECT_EQ(int64_t(2 * PAGE), int64_t(usage(1).allocated));

  ASSERT_EQ(0, qv_munmap_tall(range + PAGE, 2 * PAGE, 1, 0));
  EXPECT_EQ(0u, usage(1).allocated);
  EXPECT_FAILS_WITH(EFAULT, qv_get_backing_storage_offset_tall(-1, range + 2 * PAGE));
  EXPECT_FAILS_WITH(EFAULT, qv_munmap_tall(range + PAGE, 2 * PAGE, 1, 0));
  // The pages can be mapped again after the free.
  EXPECT_EQ(0, qv_mmap_tall(range, 4 * PAGE, RW, 1, 0));
}

TEST_F(FixedAddressTest, UntrackedReservationCannotBeMapped) {
  char* untracked = free_aligned_range(4 * PAGE);
  ASSERT_EQ(0, qv_mreserve_tall(untracked, 4 * PAGE, QV_TALL_RESERVE_UNTRACKED));
  EXPECT_EQ(QV_TALL_PAGE_MAPPED, qv_page_prot_tall(0, untracked, 0));
  EXPECT_FAILS_WITH(EFAULT, qv_mmap_tall(untracked, PAGE, RW, 1, 0));
}

TEST_F(FixedAddressTest, ReservingARangeTrackedBeforeFailsAndLeavesItUnreserved) {
  char* area = free_aligned_range(12 * PAGE);
  ASSERT_EQ(0, qv_mreserve_tall(area, 8 * PAGE, 0));
  ASSERT_EQ(0, qv_munreserve_tall(area, 8 * PAGE, 0));
  EXPECT_EQ(QV_TALL_PAGE_NOT_MAPPED, qv_page_prot_tall(0, area, 0));
  const int64_t usage_before = qv_get_internal_usage_tall();
  EXPECT_FAILS_WITH(EFAULT, qv_mreserve_tall(area, 8 * PAGE, 0));
  EXPECT_EQ(QV_TALL_PAGE_NOT_MAPPED, qv_page_prot_tall(0, area, 0));
  EXPECT_EQ(usage_before, qv_get_internal_usage_tall());

  // A range overlapping the old one in part is refused whole: its new pages
  // are not left tracked, so they can be reserved on their own afterwards.
  EXPECT_FAILS_WITH(EFAULT, qv_mreserve_tall(area + 6 * PAGE, 4 * PAGE, 0));
  EXPECT_EQ(QV_TALL_PAGE_NOT_MAPPED, qv_page_prot_tall(0, area + 9 * PAGE, 0));
  EXPECT_EQ(0, qv_mreserve_tall(area + 8 * PAGE, 2 * PAGE, 0));
  EXPECT_EQ(0, qv_mmap_tall(area + 9 * PAGE, PAGE, RW, 1, 0));
}

TEST_F(FixedAddressTest, ReservationTheKernelPlacesElsewhereFailsWithEfault) {
  // The range is taken already, so the address is only a hint the kernel ignores.
  EXPECT_FAILS_WITH(EFAULT, qv_mreserve_tall(range, 8 * PAGE, QV_TALL_RESERVE_UNTRACKED));
}

TEST_F(FixedAddressTest, AddressesOffThePageGridOrBeyondTheAddressSpaceAreRefused) {
  char* off_grid = range + 4096;
  char* beyond = reinterpret_cast<char*>(uint64_t(1) << 47);
  const struct {
    const char* what;
    std::function<long()> call;
  } cases[] = {
      {"mmap 4 KiB off", [&] { return qv_mmap_tall(off_grid, PAGE, RW, 1, 0); }},
      {"munmap 4 KiB off", [&] { return qv_munmap_tall(off_grid, PAGE, 1, 0); }},
      {"mreserve 4 KiB off", [&] { return qv_mreserve_tall(off_grid, PAGE, 0); }},
      {"mmap at 2^47", [&] { return qv_mmap_tall(beyond, PAGE, RW, 1, 0); }},
      {"munmap at 2^47", [&] { return qv_munmap_tall(beyond, PAGE, 1, 0); }},
      {"offset at 2^47", [&] { return qv_get_backing_storage_offset_tall(-1, beyond); }},
  };
  for (const auto& c : cases) {
    EXPECT_FAILS_WITH(EINVAL, c.call()) << c.what;
  }
  EXPECT_EQ(0u, usage(1).allocated);
  EXPECT_EQ(QV_TALL_PAGE_MAPPED, qv_page_prot_tall(0, range, 0));
}

TEST_F(FixedAddressTest, MultiPageRangeAssembledFromSinglePagesWhenNoRunIsFree) {
  // Take every other page of the zone so no two free pages are neighbours.
  std::vector<char*> singles;
  char* area = free_aligned_range(64 * PAGE);
  ASSERT_EQ(0, qv_mreserve_tall(area, 64 * PAGE, 0));
  for (int i = 0; i < 64; i++) {
    if (qv_mmap_tall(area + i * PAGE, PAGE, RW, i % 2 == 0 ? 0 : 1, 0) != 0) break;
    singles.push_back(area + i * PAGE);
  }
  for (size_t i = 1; i < singles.size(); i += 2) ASSERT_EQ(0, qv_munmap_tall(singles[i], PAGE, 1, 0));
  ASSERT_EQ(0u, usage(1).allocated);

  ASSERT_EQ(0, qv_mmap_tall(range, 3 * PAGE, RW, 1, 0)) << std::strerror(errno);
  for (int i = 0; i < 3; i++) range[i * PAGE] = static_cast<char>('0' + i);
  for (int i = 0; i < 3; i++) EXPECT_EQ('0' + i, range[i * PAGE]);
  EXPECT_EQ(int64_t(3 * PAGE), int64_t(usage(1).allocated));
}

int writable_word = 1;

TEST_F(FixedAddressTest, PageProtectionComesFromTheMapsFile) {
  const struct {
    const char* what;
    int pid;
    void* addr;
    int expected;
  } cases[] = {
      {"data, own pid", 0, &writable_word, QV_TALL_PAGE_MAPPED | 3},
      {"data, pid given", static_cast<int>(getpid()), &writable_word, QV_TALL_PAGE_MAPPED | 3},
      {"code", -1, reinterpret_cast<void*>(&qv_page_prot_tall), QV_TALL_PAGE_MAPPED | 5},
      {"reserved", 0, range, QV_TALL_PAGE_MAPPED},
      {"unmapped", 0, nullptr, QV_TALL_PAGE_NOT_MAPPED},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, qv_page_prot_tall(c.pid, c.addr, 0)) << c.what;
}

}  // namespace
}  // namespace vmem_test
