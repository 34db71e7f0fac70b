// Exports called in orders the host should not use but may: before the
// module is started, or a final step repeated. Each gets an error in the
// wrong state, never the end of the process.
#include <sys/mman.h>

#include <cstring>
#include <functional>

#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

const int RW = PROT_READ | PROT_WRITE;

struct Case {
  const char* what;
  std::function<long()> call;
};

TEST(CallOrderTest, CallsThatNeedTheStartedModuleFailInTheWrongStateBeforeIt) {
  char* range = free_aligned_range(4 * PAGE);
  ASSERT_NE(nullptr, range);
  const Case cases[] = {
      {"mmap", [&] { return qv_mmap_tall(range, PAGE, RW, 1, 0); }},
      {"munmap", [&] { return qv_munmap_tall(range, PAGE, 1, 0); }},
      {"tracked mreserve", [&] { return qv_mreserve_tall(range, 4 * PAGE, 0); }},
      {"fixed offset", [&] { return qv_get_backing_storage_offset_tall(-1, range); }},
      {"fund account", [&] { return long(qv_pmem_fund_account_tall(0, 1, PAGE)); }},
      {"account maximum", [&] { return long(qv_pmem_set_account_maximum_tall(0, 1, PAGE)); }},
      {"uncommit all", [&] { return long(qv_pmem_uncommit_all_memory_tall()); }},
  };
  for (const Case& c : cases) {
    EXPECT_FAILS_WITH(EFAULT, c.call()) << c.what;
  }
  // The tracked reservation was undone; an untracked one needs no module.
  EXPECT_EQ(QV_TALL_PAGE_NOT_MAPPED, qv_page_prot_tall(0, range, 0));
  ASSERT_EQ(0, qv_mreserve_tall(range, 4 * PAGE, QV_TALL_RESERVE_UNTRACKED));
  EXPECT_EQ(0, qv_munreserve_tall(range, 4 * PAGE, 0));
}

using FinalStepTest = PagememTest;

TEST_F(FinalStepTest, UncommittingAllMemoryTwiceFindsNothingTheSecondTime) {
  standard_setup();
  char* alias[1];
  const long space = make_space(8, 0, 0, 1, alias);
  ASSERT_NE(-1, qv_mmap_within_space_tall(space, 0, PAGE, 1, 0));
  EXPECT_EQ(0, qv_pmem_uncommit_all_memory_tall()) << std::strerror(errno);
  EXPECT_EQ(-1, qv_pmem_backing_storage_fd_tall());
  EXPECT_EQ(0, qv_pmem_uncommit_all_memory_tall()) << std::strerror(errno);
}

}  // namespace
}  // namespace vmem_test
