// Every export refuses bad arguments with its errno and leaves the module
// exactly as it was: one table of cases, checked against a snapshot of all
// the figures the module reports.
#include <sys/mman.h>

#include <cstring>
#include <functional>

#include "vmem_fixture.hpp"

namespace vmem_test {
namespace {

// Read-write protection used for every mapping the cases make.
const int RW = PROT_READ | PROT_WRITE;
const long OK = 0;

// A complete snapshot of what the module reports, so any case that changes state shows up as a
// difference.
struct Figures {
  int64_t internal_usage;
  int64_t mapped;
  qv_tall_pmem_stats_t pmem;
  qv_tall_space_stats_t space;
  qv_tall_pzone_stats_t zone;
  qv_tall_account_usage_buffer_t accounts;

  // memcmp compares padding too; figures() zeroes the whole record first, so equal figures give
  // equal bytes.
  bool operator==(const Figures& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
};

class ArgumentsTest : public PagememTest {
 protected:
  // The fixture leaves one live block in a mirrored, cached space and one mapped page in a 4-page
  // fixed reservation, so the cases can refer to real, in-use addresses.
  void SetUp() override {
    PagememTest::SetUp();
    standard_setup();
    space = make_space(16, 2, QV_TALL_SPACE_MIRRORED | QV_TALL_SPACE_CACHED, 1, &alias, 1, 4);
    // Alias 0, one page, account 1; the call returns -1 cast to a pointer on failure.
    block = reinterpret_cast<char*>(qv_mmap_within_space_tall(space, 0, PAGE, 1, 0));
    ASSERT_NE(reinterpret_cast<char*>(-1), block);
    reserved = free_aligned_range(4 * PAGE);
    ASSERT_EQ(0, qv_mreserve_tall(reserved, 4 * PAGE, 0));
    // Only the first reserved page is mapped, so the later pages serve the cases for free and
    // partly free pages.
    ASSERT_EQ(0, qv_mmap_tall(reserved, PAGE, RW, 1, 0));
  }

  // The figures cover internal usage, the total mapped size, pmem statistics, the space's and zone
  // 0's statistics, and zone 0's per-account usage.
  Figures figures() {
    Figures f;
    std::memset(&f, 0, sizeof f);
    f.internal_usage = qv_get_internal_usage_tall();
    f.mapped = qv_get_total_mapped_size_tall();
    qv_get_stats_for_pmem_tall(&f.pmem);
    qv_get_stats_for_space_tall(space, &f.space);
    qv_get_stats_for_pzone_tall(0, &f.zone);
    // size is in/out: it gives the buffer's capacity and comes back as the length filled.
    uint64_t size = sizeof f.accounts;
    qv_pmem_get_account_usage_tall(0, &f.accounts, &size);
    return f;
  }

  long space = -1;
  char* alias = nullptr;
  char* block = nullptr;
  char* reserved = nullptr;
};

// error is the errno a case must leave; result defaults to -1 because almost every refused call
// returns -1.
struct Case {
  const char* what;
  std::function<long()> call;
  int error;
  long result = -1;
};

// Each call must fail with the expected result and errno and leave every figure as it was; one
// table keeps each rule on a single line.
TEST_F(ArgumentsTest, BadArgumentsGetTheirErrnoAndChangeNothing) {
  // Reserved through qv_mreserve_tall, yet in no alias of the space, which is the EFAULT cases'
  // address.
  char* outside = reserved + 2 * PAGE;  // in no alias of the space
  // Inside alias 0 but never allocated, so freeing it has nothing to claim.
  char* free_page = alias + 10 * PAGE;
  void* null = nullptr;
  uint64_t size = 8;
  uint64_t peak = 0;
  char text[32];
  const long big = 99;
  // Picks whichever of the first two alias pages is not block, so the case never frees the live
  // block.
  char* other_premapped = block == alias ? alias + PAGE : alias;  // a premapped page never handed out
  // Each lambda captures the fixture's addresses by reference, and each call only runs when the
  // loop reaches its case.
  const Case cases[] = {
      // Reservation and fixed-address mappings.
      {"mreserve null", [&] { return qv_mreserve_tall(null, PAGE, 0); }, EINVAL},
      {"mreserve len 0", [&] { return qv_mreserve_tall(reserved, 0, 0); }, EINVAL},
      {"mreserve odd len", [&] { return qv_mreserve_tall(reserved, PAGE + 4096, 0); }, EINVAL},
      {"munreserve null", [&] { return qv_munreserve_tall(null, PAGE, 0); }, EINVAL},
      {"munreserve flags", [&] { return qv_munreserve_tall(reserved, PAGE, 1); }, EINVAL},
      {"munreserve odd addr", [&] { return qv_munreserve_tall(reserved + 4096, PAGE, 0); }, EINVAL},
      {"munreserve odd len", [&] { return qv_munreserve_tall(reserved, 4096, 0); }, EINVAL},
      {"mmap null", [&] { return qv_mmap_tall(null, PAGE, RW, 1, 0); }, EINVAL},
      {"mmap len 0", [&] { return qv_mmap_tall(reserved, 0, RW, 1, 0); }, EINVAL},
      {"mmap odd len", [&] { return qv_mmap_tall(reserved + PAGE, 4096, RW, 1, 0); }, EINVAL},
      {"mmap account -1", [&] { return qv_mmap_tall(reserved + PAGE, PAGE, RW, -1, 0); }, EINVAL},
      {"mmap account 8", [&] { return qv_mmap_tall(reserved + PAGE, PAGE, RW, 8, 0); }, EINVAL},
      {"mmap flags 1", [&] { return qv_mmap_tall(reserved + PAGE, PAGE, RW, 1, 0x1); }, EINVAL},
      {"mmap huge len", [&] { return qv_mmap_tall(reserved + PAGE, uint64_t(1) << 63, RW, 1, 0); }, EINVAL},
      {"mmap over a used page", [&] { return qv_mmap_tall(reserved, PAGE, RW, 1, 0x401200); }, EFAULT},
      {"munmap null", [&] { return qv_munmap_tall(null, PAGE, 1, 0); }, EINVAL},
      {"munmap flags", [&] { return qv_munmap_tall(reserved, PAGE, 1, 1); }, EINVAL},
      {"munmap odd len", [&] { return qv_munmap_tall(reserved, 4096, 1, 0); }, EINVAL},
      {"munmap account 8", [&] { return qv_munmap_tall(reserved, PAGE, 8, 0); }, EINVAL},
      {"munmap huge len", [&] { return qv_munmap_tall(reserved, uint64_t(1) << 63, 1, 0); }, EINVAL},
      {"munmap free page", [&] { return qv_munmap_tall(reserved + PAGE, PAGE, 1, 0); }, EFAULT},
      {"munmap partly free", [&] { return qv_munmap_tall(reserved, 2 * PAGE, 1, 0); }, EFAULT},
      {"munmap another account", [&] { return qv_munmap_tall(reserved, PAGE, 2, 0); }, EINVAL},
      {"mprotect null", [&] { return qv_mprotect_tall(null, PAGE, PROT_READ, 0); }, EINVAL},
      {"mprotect len 0", [&] { return qv_mprotect_tall(reserved, 0, PROT_READ, 0); }, EINVAL},
      {"mprotect flags", [&] { return qv_mprotect_tall(reserved, PAGE, PROT_READ, 1); }, EINVAL},
      {"page_prot flags", [&] { return long(qv_page_prot_tall(0, reserved, 1)); }, EINVAL, QV_TALL_PAGE_NOT_MAPPED},
      // Spaces and aliases.
      {"space flags 4", [&] { return qv_register_space_tall(8 * PAGE, 0, 0, 4); }, EINVAL},
      {"space premapped > size", [&] { return qv_register_space_tall(2 * PAGE, 4 * PAGE, 0, 0); }, EINVAL},
      {"alias space -1", [&] { return qv_register_alias_for_space_tall(-1, free_page, RW, 0); }, EINVAL},
      {"alias flags 4", [&] { return qv_register_alias_for_space_tall(space, free_page, RW, 4); }, EINVAL},
      {"alias unknown space", [&] { return qv_register_alias_for_space_tall(big, free_page, RW, 0); }, EINVAL},
      {"alias null base", [&] { return qv_register_alias_for_space_tall(space, null, RW, 0); }, EINVAL},
      {"pzone space -1", [&] { return qv_register_pzone_for_space_tall(-1, 0); }, EINVAL},
      {"pzone zone -1", [&] { return qv_register_pzone_for_space_tall(space, -1); }, EINVAL},
      {"pzone unknown zone", [&] { return qv_register_pzone_for_space_tall(space, 7); }, EINVAL},
      {"pzone unknown space", [&] { return qv_register_pzone_for_space_tall(big, 0); }, EINVAL},
      {"unregister -1", [&] { return qv_unregister_space_tall(-1); }, EINVAL},
      {"unregister unknown", [&] { return qv_unregister_space_tall(big); }, EINVAL},
      {"unregister in use", [&] { return qv_unregister_space_tall(space); }, EBUSY},
      // Mappings inside spaces.
      {"alloc space -1", [&] { return qv_mmap_within_space_tall(-1, 0, PAGE, 1, 0); }, EINVAL},
      {"alloc alias -1", [&] { return qv_mmap_within_space_tall(space, -1, PAGE, 1, 0); }, EINVAL},
      {"alloc len 0", [&] { return qv_mmap_within_space_tall(space, 0, 0, 1, 0); }, EINVAL},
      {"alloc odd len", [&] { return qv_mmap_within_space_tall(space, 0, 4096, 1, 0); }, EINVAL},
      {"alloc account 8", [&] { return qv_mmap_within_space_tall(space, 0, PAGE, 8, 0); }, EINVAL},
      {"alloc flags 1", [&] { return qv_mmap_within_space_tall(space, 0, PAGE, 1, 1); }, EINVAL},
      {"alloc unknown alias", [&] { return qv_mmap_within_space_tall(space, 5, PAGE, 1, 0); }, EINVAL},
      {"alloc unknown space", [&] { return qv_mmap_within_space_tall(big, 0, PAGE, 1, 0); }, EINVAL},
      {"alloc larger than space", [&] { return qv_mmap_within_space_tall(space, 0, 32 * PAGE, 1, 0); }, ENOMEM},
      {"free space -1", [&] { return qv_munmap_from_space_tall(-1, block, PAGE, 1, 0); }, EINVAL},
      {"free null", [&] { return qv_munmap_from_space_tall(space, null, PAGE, 1, 0); }, EINVAL},
      {"free len 0", [&] { return qv_munmap_from_space_tall(space, block, 0, 1, 0); }, EINVAL},
      {"free flags", [&] { return qv_munmap_from_space_tall(space, block, PAGE, 1, 1); }, EINVAL},
      {"free odd len", [&] { return qv_munmap_from_space_tall(space, block, 4096, 1, 0); }, EINVAL},
      {"free account 8", [&] { return qv_munmap_from_space_tall(space, block, PAGE, 8, 0); }, EINVAL},
      {"free outside aliases", [&] { return qv_munmap_from_space_tall(space, outside, PAGE, 1, 0); }, EFAULT},
      {"free unallocated", [&] { return qv_munmap_from_space_tall(space, free_page, PAGE, 1, 0); }, EFAULT},
      {"free another account", [&] { return qv_munmap_from_space_tall(space, block, PAGE, 2, 0); }, EINVAL},
      {"free premapped never handed out", [&] { return qv_munmap_from_space_tall(space, other_premapped, PAGE, 1, 0); },
       EINVAL},
      {"multimap space -1", [&] { return qv_multimap_within_space_tall(-1, alias, PAGE, RW, 0); }, EINVAL},
      {"multimap null", [&] { return qv_multimap_within_space_tall(space, null, PAGE, RW, 0); }, EINVAL},
      {"multimap len 0", [&] { return qv_multimap_within_space_tall(space, alias, 0, RW, 0); }, EINVAL},
      {"multimap odd len", [&] { return qv_multimap_within_space_tall(space, alias, 4096, RW, 0); }, EINVAL},
      {"multimap flags 2", [&] { return qv_multimap_within_space_tall(space, alias, PAGE, RW, 2); }, EINVAL},
      {"multimap outside", [&] { return qv_multimap_within_space_tall(space, outside, PAGE, RW, 0); }, EFAULT},
      {"multimap past alias end",
       [&] { return qv_multimap_within_space_tall(space, alias + 15 * PAGE, 2 * PAGE, RW, 0); }, EFAULT},
      {"between src -1", [&] { return qv_multimap_between_spaces_tall(-1, block, PAGE, space, 0, 0); }, EINVAL},
      {"between dst -1", [&] { return qv_multimap_between_spaces_tall(space, block, PAGE, -1, 0, 0); }, EINVAL},
      {"between alias -1", [&] { return qv_multimap_between_spaces_tall(space, block, PAGE, space, -1, 0); }, EINVAL},
      {"between null", [&] { return qv_multimap_between_spaces_tall(space, null, PAGE, space, 0, 0); }, EINVAL},
      {"between len 0", [&] { return qv_multimap_between_spaces_tall(space, block, 0, space, 0, 0); }, EINVAL},
      {"between odd len", [&] { return qv_multimap_between_spaces_tall(space, block, 4096, space, 0, 0); }, EINVAL},
      {"between flags", [&] { return qv_multimap_between_spaces_tall(space, block, PAGE, space, 0, 1); }, EINVAL},
      {"between unknown dst", [&] { return qv_multimap_between_spaces_tall(space, block, PAGE, big, 0, 0); }, EINVAL},
      {"between unknown alias", [&] { return qv_multimap_between_spaces_tall(space, block, PAGE, space, 5, 0); },
       EINVAL},
      {"between outside", [&] { return qv_multimap_between_spaces_tall(space, outside, PAGE, space, 0, 0); }, EFAULT},
      {"unmap aliases space -1", [&] { return qv_munmap_aliases_tall(-1, 1, 0); }, EINVAL},
      {"unmap aliases flags 3", [&] { return qv_munmap_aliases_tall(space, 1, 3); }, EINVAL},
      {"unmap aliases flags 4", [&] { return qv_munmap_aliases_tall(space, 1, 4); }, EINVAL},
      {"unmap aliases mask 0", [&] { return qv_munmap_aliases_tall(space, 0, 0); }, EINVAL},
      {"unmap aliases unknown", [&] { return qv_munmap_aliases_tall(big, 1, 0); }, EINVAL},
      // Population and queries.
      {"populate unknown", [&] { return qv_populate_page_table_chunk_tall(big, 4); }, EINVAL},
      {"pzone for addr -1", [&] { return qv_get_pzone_for_addr_within_space_tall(-1, block); }, EINVAL},
      {"pzone for addr null", [&] { return qv_get_pzone_for_addr_within_space_tall(space, null); }, EINVAL},
      {"pzone for addr unknown", [&] { return qv_get_pzone_for_addr_within_space_tall(big, block); }, EINVAL},
      {"pzone for addr outside", [&] { return qv_get_pzone_for_addr_within_space_tall(space, outside); }, EFAULT},
      {"offset space -2", [&] { return qv_get_backing_storage_offset_tall(-2, block); }, EINVAL},
      {"offset null", [&] { return qv_get_backing_storage_offset_tall(space, null); }, EINVAL},
      {"offset unknown", [&] { return qv_get_backing_storage_offset_tall(big, block); }, EINVAL},
      {"offset fixed free", [&] { return qv_get_backing_storage_offset_tall(-1, reserved + PAGE); }, EFAULT},
      // Operations without a user-space implementation.
      {"mremap", [&] { return qv_mremap_tall(0, 0, 0, 0); }, EINVAL},
      {"mbatch_remap", [&] { return qv_mbatch_remap_tall(0, 0, 0, 0); }, EINVAL},
      {"mbatch_protect", [&] { return qv_mbatch_protect_tall(0, 0, 0, 0); }, EINVAL},
      {"munshatter", [&] { return qv_munshatter_tall(0, 0, 0, 0, 0, 0); }, EINVAL},
      {"mprobe2", [&] { return qv_mprobe2_tall(0, 0, 0, 0, 0); }, EINVAL},
      {"mprobe", [&] { return qv_mprobe_tall(0, 0, 0, 0); }, EINVAL},
      {"mbatch_start", [&] { return qv_mbatch_start_tall(); }, EINVAL},
      {"mbatch_commit", [&] { return qv_mbatch_commit_tall(); }, EINVAL},
      {"mbatch_abort", [&] { return qv_mbatch_abort_tall(); }, EINVAL},
      {"tlb_invalidate", [&] { return qv_tlb_invalidate_tall(); }, EINVAL},
      {"probe_segv", [&] { return qv_probe_segv_tall(0); }, EINVAL},
      {"ktl_is_coredumping", [&] { return qv_ktl_is_coredumping_tall(); }, EINVAL},
      {"select_partition", [&] { return long(qv_select_partition_tall(0)); }, EINVAL},
      {"set_lock_flag", [&] { return long(qv_set_lock_flag_tall(0, 0)); }, EINVAL},
      {"get_elastic", [&] { return long(qv_get_elastic_tall()); }, EINVAL},
      {"ktl_version null", [&] { return qv_ktl_version_tall(nullptr, &size); }, EINVAL},
      // Zones and accounts.
      {"pzone max 0", [&] { return long(qv_create_pzone_tall(0, 4 * PAGE, 0, 0)); }, EINVAL},
      {"pzone flags 2", [&] { return long(qv_create_pzone_tall(0, 0, PAGE, 2)); }, EINVAL},
      {"pzone odd start", [&] { return long(qv_create_pzone_tall(PAGE / 2, 0, PAGE, 0)); }, EINVAL},
      {"pzone odd initial", [&] { return long(qv_create_pzone_tall(0, 4096, PAGE, 0)); }, EINVAL},
      {"set maximum", [&] { return long(qv_pmem_set_maximum_tall(0, PAGE)); }, EINVAL},
      {"account max 8", [&] { return long(qv_pmem_set_account_maximum_tall(0, 8, PAGE)); }, EINVAL},
      {"account max odd", [&] { return long(qv_pmem_set_account_maximum_tall(0, 1, 4096)); }, EINVAL},
      {"account max negative", [&] { return long(qv_pmem_set_account_maximum_tall(0, 1, -int64_t(PAGE))); }, EINVAL},
      {"fund account 8", [&] { return long(qv_pmem_fund_account_tall(0, 8, PAGE)); }, EINVAL},
      {"fund odd bytes", [&] { return long(qv_pmem_fund_account_tall(0, 1, 4096)); }, EINVAL},
      {"fund partial id 9", [&] { return long(qv_pmem_fund_account_tall(0, -247, PAGE)); }, EINVAL},
      {"fund INT64_MIN", [&] { return long(qv_pmem_fund_account_tall(0, 1, INT64_MIN)); }, EINVAL},
      {"fund partial INT64_MIN", [&] { return long(qv_pmem_fund_account_tall(0, -255, INT64_MIN)); }, EINVAL},
      {"prezero stats", [&] { return long(qv_pmem_get_prezero_stats_tall(0, 0, 0)); }, EINVAL},
      {"usage null buffer", [&] { return long(qv_pmem_get_account_usage_tall(0, null, &size)); }, EINVAL},
      {"usage null size", [&] { return long(qv_pmem_get_account_usage_tall(0, text, nullptr)); }, EINVAL},
      {"fund stats null", [&] { return long(qv_pmem_get_fund_stats_tall(null, 8)); }, EINVAL},
      {"fund stats size 0", [&] { return long(qv_pmem_get_fund_stats_tall(text, 0)); }, EINVAL},
      {"credit account 8", [&] { return long(qv_pmem_set_accounts_to_credit_tall(0, 8, 0x01)); }, EINVAL},
      {"credit empty list", [&] { return long(qv_pmem_set_accounts_to_credit_tall(0, 1, 0xff)); }, EINVAL},
      {"prezero", [&] { return long(qv_pmem_prezero_tall(0, 0)); }, EINVAL},
      {"subsys initialized", [&] { return long(qv_pmem_subsys_initialized_tall()); }, EINVAL},
      {"rcontrol", [&] { return long(qv_pmem_get_rcontrol_tall()); }, EINVAL},
      // Statistics.
      {"space stats null", [&] { return long(qv_get_stats_for_space_tall(space, nullptr)); }, EINVAL},
      {"space stats unknown",
       [&] {
         // A valid record, so the only fault left is the unknown space index.
         qv_tall_space_stats_t s;
         return long(qv_get_stats_for_space_tall(big, &s));
       },
       EINVAL},
      {"pmem stats null", [&] { return long(qv_get_stats_for_pmem_tall(nullptr)); }, EINVAL},
      {"pzone stats null", [&] { return long(qv_get_stats_for_pzone_tall(0, nullptr)); }, EINVAL},
      {"pzone stats -1",
       [&] {
         qv_tall_pzone_stats_t s;
         return long(qv_get_stats_for_pzone_tall(-1, &s));
       },
       EINVAL},
      {"pzone stats unknown",
       [&] {
         // Filled with 0xff so the check below can see whether the call cleared it.
         qv_tall_pzone_stats_t s;
         std::memset(&s, 0xff, sizeof s);
         const long rc = long(qv_get_stats_for_pzone_tall(5, &s));
         const qv_tall_pzone_stats_t zero{};
         // Returning -2 instead of rc makes the result check fail when the record was not cleared.
         return std::memcmp(&s, &zero, sizeof s) == 0 ? rc : -2;  // the record is left cleared
       },
       EINVAL},
      {"reset pzone -1", [&] { return long(qv_reset_watermarks_for_pzone_tall(-1)); }, EINVAL},
      {"peak null", [&] { return long(qv_pmem_get_peak_committed_tall(nullptr, 1)); }, EINVAL},
      {"peak account 8", [&] { return long(qv_pmem_get_peak_committed_tall(&peak, 8)); }, EINVAL},
      {"is funded negative", [&] { return long(qv_pmem_is_funded_tall(-int64_t(PAGE))); }, EINVAL},
      {"is funded beyond", [&] { return long(qv_pmem_is_funded_tall(int64_t(1000 * PAGE))); }, EINVAL},
  };
  // Each case is checked against a snapshot taken just before it, so a failure is pinned on that
  // single case.
  for (const Case& c : cases) {
    const Figures before = figures();
    // Cleared so that a call that fails without setting errno shows up as 0 instead of an earlier
    // case's value.
    errno = 0;
    EXPECT_EQ(c.result, c.call()) << c.what;
    EXPECT_EQ(c.error, errno) << c.what << ": " << std::strerror(errno);
    // Equal figures show that the refused call allocated, mapped and counted nothing.
    EXPECT_TRUE(before == figures()) << c.what << " changed the module's figures";
  }
  // The module still works after all of them.
  EXPECT_EQ(OK, qv_munmap_from_space_tall(space, block, PAGE, 1, 0));
  EXPECT_EQ(OK, qv_munmap_tall(reserved, PAGE, 1, 0));
}

// Calls whose answers are fixed, or which accept an argument and do nothing, report the values
// checked here.
TEST_F(ArgumentsTest, ConstantsAndNoOps) {
  EXPECT_EQ(0, qv_is_running_on_container_tall());
  EXPECT_EQ(140, qv_xmd_api_version_tall());
  char text[30];
  unsigned long length = 0;
  // length comes back as the string's length without its terminator: 12 for a 12-character text.
  EXPECT_EQ(0, qv_ktl_version_tall(text, &length));
  EXPECT_STREQ("ktl-dev-9999", text);
  EXPECT_EQ(12u, length);
  EXPECT_EQ(0, qv_pmem_set_account_funds_tall(0, 1, 2, 3));
  // Account 6 doesn't exist, yet resetting its watermarks still reports success.
  EXPECT_EQ(0, qv_pmem_reset_account_watermarks_tall(6));  // no such account: still 0
  EXPECT_EQ(0, qv_pmem_fund_account_tall(0, 3, 0));
  EXPECT_EQ(0, qv_pmem_set_account_maximum_tall(0, 9, 0));

  qv_tall_fund_stats_t funds;
  // Filled with 0xff so that any field the call leaves unwritten fails the checks below.
  std::memset(&funds, 0xff, sizeof funds);
  ASSERT_EQ(0, qv_pmem_get_fund_stats_tall(&funds, sizeof funds));
  EXPECT_EQ(8u, funds.count);
  EXPECT_EQ(0x7fffffffffffffffu, funds.funds[0].limit);
  // Each fund after the first must have a zero limit, usage and committed amount, checked through
  // their sum.
  for (int i = 1; i < 8; i++) EXPECT_EQ(0u, funds.funds[i].limit + funds.funds[i].used + funds.funds[i].committed);
  EXPECT_EQ(0x7fffffffffffffffu, funds.total_limit);
  EXPECT_EQ(0x7fffffffffffffffu, funds.overdraft_limit);
}

}  // namespace
}  // namespace vmem_test
