// Page records: the array layout, look-ups, state transitions, the lock bit,
// reference counts and funding of single pages.
#include "pmem/pmem_helper.hpp"
#include "pmem_fixture.hpp"

using namespace pagemem_test;

class PageInfoTest : public PmemTest {};

// Three records take far less than a page, but the array is rounded up to one whole native
// 4096-byte page: 128 slots, so 32 bytes per record. Only the first three are NotFunded; the rest
// are Disallowed. Every slot starts with zone 255 and a reference count of 0.
TEST_F(PageInfoTest, ArrayCoversWholeNativePages) {
  ASSERT_EQ(4096u, PMEM_Helper::native_small_page_size()) << "the counts below assume 4 KiB pages";
  uint64_t before = InternalMemoryUsage::get_internal_usage();
  ASSERT_EQ(0, PMEM_PageInfo::initialize(3, false));
  EXPECT_EQ(before + 4096, InternalMemoryUsage::get_internal_usage());
  PMEM_PageInfo* base = PMEM_PageInfo::page_info_base();
  EXPECT_EQ(base + 3, PMEM_PageInfo::page_info_top());
  EXPECT_EQ(base + 128, PMEM_PageInfo::page_info_end());
  for (PMEM_PageInfo* r = base; r < PMEM_PageInfo::page_info_end(); r++) {
    EXPECT_EQ(r < base + 3 ? PMEM_PageInfo::NotFunded : PMEM_PageInfo::Disallowed, r->state());
    EXPECT_EQ(255, r->zone_id());
    EXPECT_EQ(0u, r->ref_count());
  }
  EXPECT_EQ(2, PMEM_PageInfo::page_info(2)->page_num());
  EXPECT_EQ(2 * PAGE, PMEM_PageInfo::page_info(2)->backing_store_offset());
  // Expanding to the current count of 3 is refused with EINVAL.
  EXPECT_FAILS_WITH(EINVAL, PMEM_PageInfo::expand(3, false));
}

// initialize(0) reports failure but leaves errno at 0. With no array, page_info_or_null returns
// null and page_info ends the process; expand_and_mark_free then builds the array and makes every
// page Free.
TEST_F(PageInfoTest, NoPagesAndMissingArray) {
  EXPECT_FAILS_WITH(0, PMEM_PageInfo::initialize(0, false));
  EXPECT_EQ(nullptr, PMEM_PageInfo::page_info_or_null(0));
  EXPECT_DEATH(PMEM_PageInfo::page_info(0),
               "^Error at src/pmem/pmem_pageInfo.inline.hpp:[0-9]+\nPMEM page_info_base is NULL\n");
  ASSERT_EQ(0, PMEM_PageInfo::expand_and_mark_free(4, false));
  for (int64_t page = 0; page < 4; page++) EXPECT_TRUE(record(page)->is_free());
}

// page_info_top is one past the last record, so page 3 is already out of bounds, just like -1 and
// 1000.
TEST_F(PageInfoTest, OutOfBoundsPageNumbersEndTheProcess) {
  ASSERT_EQ(0, PMEM_PageInfo::initialize(3, false));
  for (int64_t page : {int64_t{3}, int64_t{-1}, int64_t{1000}}) {
    EXPECT_EQ(nullptr, PMEM_PageInfo::page_info_or_null(page));
    EXPECT_DEATH(PMEM_PageInfo::page_info(page),
                 "^Error at src/pmem/pmem_pageInfo.inline.hpp:[0-9]+\nOut of bounds PMEM Page Num\n");
  }
}

// The legal cycle is NotFunded, Free, Allocated, Free and back to NotFunded. A Free page is both
// funded and allocatable, an Allocated page is funded but not allocatable, and a NotFunded page is
// allocatable but not funded.
TEST_F(PageInfoTest, StateTransitions) {
  ASSERT_EQ(0, PMEM_PageInfo::initialize(4, false));
  PMEM_PageInfo* page = record(0);
  page->change_state_to_free_from_notfunded();
  EXPECT_TRUE(page->is_free() && page->is_funded() && page->is_allocatable());
  page->change_state_to_allocated();
  EXPECT_TRUE(page->is_allocated() && page->is_funded() && !page->is_allocatable());
  page->change_state_to_free_from_allocated();
  page->change_state_to_not_funded_from_free();
  EXPECT_TRUE(page->is_not_funded() && !page->is_funded() && page->is_allocatable());

  struct Case {
    uint8_t from;
    void (PMEM_PageInfo::*transition)();
    const char* message;
  };
  const Case impossible[] = {
      {PMEM_PageInfo::NotFunded, &PMEM_PageInfo::change_state_to_allocated, "Trying to allocate a not funded page"},
      {PMEM_PageInfo::Allocated, &PMEM_PageInfo::change_state_to_allocated, "Trying to allocate an allocated page"},
      {PMEM_PageInfo::Disallowed, &PMEM_PageInfo::change_state_to_allocated, "Trying to allocate a disallowed page"},
      {PMEM_PageInfo::Free, &PMEM_PageInfo::change_state_to_free_from_notfunded, "Already a funded page"},
      {PMEM_PageInfo::NotFunded, &PMEM_PageInfo::change_state_to_free_from_allocated, "Page not in allocated state"},
      {PMEM_PageInfo::Allocated, &PMEM_PageInfo::change_state_to_not_funded_from_free, "Page not in free state"},
  };
  // The mark_* setters force record 1 into the starting state without the checks the
  // change_state_to_* transitions make, and each illegal transition then dies in its own child
  // process.
  for (const Case& c : impossible) {
    PMEM_PageInfo* target = record(1);
    switch (c.from) {
      case PMEM_PageInfo::NotFunded:
        target->mark_not_funded();
        break;
      case PMEM_PageInfo::Free:
        target->mark_free();
        break;
      case PMEM_PageInfo::Allocated:
        target->mark_allocated();
        break;
      default:
        target->mark_disallowed();
        break;
    }
    EXPECT_DEATH((target->*c.transition)(),
                 std::string("^Error at src/pmem/pmem_pageInfo.cpp:[0-9]+\n") + c.message + "\n");
  }
  EXPECT_DEATH(PMEM_PageInfo::page_info_top()->change_state_to_allocated(), "Out of bounds PMEM PageInfo");
}

// try_lock fails with EBUSY while the bit is set. Unlocking a page that is not locked ends the
// process.
TEST_F(PageInfoTest, LockBit) {
  ASSERT_EQ(0, PMEM_PageInfo::initialize(2, false));
  PMEM_PageInfo* page = record(0);
  EXPECT_EQ(0, page->try_lock());
  EXPECT_TRUE(page->is_locked());
  EXPECT_FAILS_WITH(EBUSY, page->try_lock());
  page->unlock();
  EXPECT_FALSE(page->is_locked());
  EXPECT_EQ(0, page->lock());
  page->unlock();
  EXPECT_DEATH(page->unlock(),
               "^Error at src/pmem/pmem_pageInfo.cpp:[0-9]+\nAttempting to unlock PMEM PageInfo that was not locked\n");
}

// Each add returns the new count. A change that would take it below zero is refused and returns -1
// without changing the count: it stays at 5 after the -6, so the next -5 brings it to exactly 0.
TEST_F(PageInfoTest, ReferenceCountsRefuseToGoNegative) {
  ASSERT_EQ(0, PMEM_PageInfo::initialize(2, false));
  PMEM_PageInfo* page = record(1);
  using Add = int64_t (PMEM_PageInfo::*)(int32_t);
  for (Add add : {&PMEM_PageInfo::atomic_add_ref_count, &PMEM_PageInfo::atomic_add_active_ref_count,
                  &PMEM_PageInfo::atomic_add_populated_ref_count}) {
    EXPECT_FAILS_WITH(EINVAL, (page->*add)(-1));
    EXPECT_EQ(4, (page->*add)(4));
    EXPECT_EQ(5, (page->*add)(1));
    EXPECT_EQ(-1, (page->*add)(-6));
    EXPECT_EQ(0, (page->*add)(-5));
  }
  page->atomic_add_populated_ref_count(3);
  // The fetch-and-reset returns the old value, 3, and leaves the count at 0.
  EXPECT_EQ(3u, page->atomic_fetch_reset_populated_ref_count());
  EXPECT_EQ(0u, page->populated_ref_count());
}

// Funding for allocation commits a NotFunded page and makes it Free. A page that is already Free
// costs no lock and no commit, and funded reports false.
TEST_F(PageInfoTest, FundingCommitsOnlyNotFundedPages) {
  ASSERT_EQ(0, start(PmemSetup{.max_pages = 4}));
  bool funded = true;
  EXPECT_EQ(0, record(0)->fund_if_necessary_for_allocate(funded));
  EXPECT_TRUE(funded);
  EXPECT_TRUE(record(0)->is_free());
  EXPECT_EQ(PAGE, committed_file_bytes());

  EXPECT_EQ(0, record(0)->fund_if_necessary_for_allocate(funded));  // Free already: no lock, no commit
  EXPECT_FALSE(funded);
  EXPECT_FALSE(record(0)->is_locked());

  ASSERT_EQ(0, record(1)->try_lock());  // busy: funding for init passes it over
  EXPECT_EQ(0, record(1)->fund_if_necessary_for_init(funded));
  EXPECT_FALSE(funded);
  EXPECT_TRUE(record(1)->is_not_funded());
  record(1)->unlock();
  EXPECT_EQ(0, record(1)->fund_if_necessary_for_init(funded));
  EXPECT_TRUE(funded);
  EXPECT_EQ(2 * PAGE, committed_file_bytes());

  // With the file held at two pages, page 3 cannot be committed: the call returns -1 and leaves
  // the page NotFunded and unlocked.
  limit_file_size(2 * PAGE);
  errno = 0;
  EXPECT_EQ(-1, record(3)->fund_if_necessary_for_allocate(funded));
  EXPECT_FALSE(funded);
  EXPECT_TRUE(record(3)->is_not_funded());
  EXPECT_FALSE(record(3)->is_locked());
}

// The expected line is built with the record's own address, since print shows the record address
// and its next pointer.
TEST_F(PageInfoTest, PrintShowsOneLine) {
  ASSERT_EQ(0, PMEM_PageInfo::initialize(8, false));
  PMEM_PageInfo* page = record(7);
  page->mark_free();
  page->set_zone(0);
  char expected[128];
  snprintf(expected, sizeof(expected), "0x%lx page= 7, state= Free, zone= 0, ref=0, next=0x0\n",
           reinterpret_cast<uintptr_t>(page));
  EXPECT_EQ(expected, capture_stdout([&] { page->print(); }));
  EXPECT_FALSE(page->is_locked());
}
