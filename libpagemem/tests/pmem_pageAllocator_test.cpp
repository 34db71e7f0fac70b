// Free-page lists: single-page queues and first-fit lists over real backing
// storage, their defunded lists, the chunked uncommit and recommit and the
// needs-pretouch stack.
#include <functional>
#include <memory>

#include "pmem_fixture.hpp"

using namespace pagemem_test;

namespace {

std::vector<int64_t> pages_of_queue(PMEM_PageQueue& queue) {
  std::vector<int64_t> pages;
  for (PMEM_PageInfo* r = queue.head(); r != nullptr; r = r->next()) pages.push_back(r->page_num());
  return pages;
}

std::string blocks_of(AOFirstFitAllocator& list) {
  return capture_stdout([&] { list.print_freeblocks(); });
}

}  // namespace

class PageAllocatorTest : public PmemTest {
 protected:
  // Every test here starts from 32 page records and a backing store sized to all 32 pages, so
  // commits succeed until a test shrinks the file with limit_file_size and resize.
  void SetUp() override {
    PmemTest::SetUp();
    ASSERT_EQ(0, start(PmemSetup{.max_pages = 32}));
    ASSERT_EQ(0, PMEM_BackingStorage::resize(32 * PAGE));
  }

  // Marks [first, last] Free with their memory really committed.
  void fund(int64_t first, int64_t last) {
    // The range is inclusive: fund(0, 3) funds four pages. An ASSERT failure inside this void
    // helper returns only from fund, and the test goes on running.
    for (int64_t page = first; page <= last; page++) {
      bool funded = false;
      ASSERT_EQ(0, record(page)->fund_if_necessary_for_allocate(funded));
    }
  }

  // make_list uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
  // functions returning void; on failure the list is still returned.
  template <typename List>
  std::unique_ptr<List> make_list(int64_t first, int64_t last) {
    auto list = std::make_unique<List>();
    EXPECT_EQ(0, list->initialize());
    EXPECT_EQ(0, list->add_pages(first, last));
    return list;
  }
};

// Pages 0 and 1 are funded and pages 2 and 3 are not, so the page at the head is handed out
// without a commit and funded comes back false.
TEST_F(PageAllocatorTest, QueueHandsOutSinglePagesInOrder) {
  fund(0, 1);
  auto queue = make_list<PMEM_PageQueue>(0, 3);
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3}), pages_of_queue(*queue));
  int64_t page = -1;
  bool funded = true;
  ASSERT_EQ(0, queue->allocate_page(page, funded));
  EXPECT_EQ(0, page);
  EXPECT_FALSE(funded);
  EXPECT_TRUE(record(0)->is_allocated());
  EXPECT_EQ(3u, queue->free_pages());

  // The non-default inputs 5 and 5 show that a queue rejects block operations with ENOMEM and
  // still overwrites first with -1 and funded_count with 0.
  int64_t first = 5;
  uint64_t funded_count = 5;
  EXPECT_FAILS_WITH(ENOMEM, queue->allocate_block(first, 2, funded_count));
  EXPECT_EQ(-1, first);
  EXPECT_EQ(0u, funded_count);
  EXPECT_FAILS_WITH(ENOMEM, queue->free_block(1, 2));

  // A freed page is appended, not pushed at the head, so the queue hands out the pages that have
  // been free longest first.
  ASSERT_EQ(0, queue->free_page(0));
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 0}), pages_of_queue(*queue));  // back at the tail
  EXPECT_EQ(4u, queue->free_pages());
  EXPECT_EQ("1 2 3 0 \n", capture_stdout([&] { queue->print_free_pages(); }));
  queue->validate();
}

// None of the pages is funded here, so taking page 2 commits it and reports funded as true; a
// second request for the same page is refused.
TEST_F(PageAllocatorTest, QueueSpecificPageIsUnlinkedAndFreedOnce) {
  auto queue = make_list<PMEM_PageQueue>(0, 3);
  bool funded = false;
  ASSERT_EQ(0, queue->allocate_specific_page(2, funded));
  EXPECT_TRUE(funded);
  EXPECT_EQ((std::vector<int64_t>{0, 1, 3}), pages_of_queue(*queue));
  EXPECT_FAILS_WITH(ENOMEM, queue->allocate_specific_page(2, funded));  // taken already
  ASSERT_EQ(0, queue->free_page(2));
  EXPECT_EQ((std::vector<int64_t>{0, 1, 3, 2}), pages_of_queue(*queue));
  uint64_t uncommitted = 0, unpopulated = 0;
  // The chunk may hold up to 64 pages, but the uncommit only touches Free pages; pages 0, 1 and 3
  // are still NotFunded, so the count is 1.
  ASSERT_EQ(0, queue->uncommit_memory_chunk(64, uncommitted, unpopulated));
  EXPECT_EQ(1u, uncommitted);  // only page 2 is Free
  queue->validate();
}

// Every page of this queue lies past the four-page file, so a commit on any of them fails; only
// page 5, marked Free by hand, can be handed out.
TEST_F(PageAllocatorTest, QueueWithUncommittableHeadFallsBackToAFundedPage) {
  limit_file_size(4 * PAGE);
  ASSERT_EQ(0, PMEM_BackingStorage::resize(4 * PAGE));  // pages 4 and up cannot be committed
  auto queue = make_list<PMEM_PageQueue>(4, 6);
  PMEM_PageQueue& q = *queue;
  record(5)->mark_free();  // page 5 counts as funded
  int64_t page = -1;
  bool funded = false;
  // allocate_page tries only the head, page 4, and its failed commit leaves it NotFunded and still
  // linked; allocate_funded_page then skips to the first Free page.
  EXPECT_FAILS_WITH(ENOMEM, q.allocate_page(page, funded));
  EXPECT_EQ(-1, page);
  EXPECT_TRUE(record(4)->is_not_funded());
  ASSERT_EQ(0, q.allocate_funded_page(page));
  EXPECT_EQ(5, page);
  EXPECT_EQ((std::vector<int64_t>{4, 6}), pages_of_queue(q));
}

// Lowering the counter by one makes it disagree with the four linked pages, and validate ends the
// process. add_pages also dies on a reversed range and on pages 30..40, which run past the 32
// records.
TEST_F(PageAllocatorTest, QueueValidationCatchesACounterMismatch) {
  auto queue = make_list<PMEM_PageQueue>(0, 3);
  queue->decrement_free_pages(1);
  EXPECT_DEATH(queue->validate(), "^Error at src/pmem/pmem_pageAllocator.cpp:[0-9]+\nPMEM validation failed\n");
  EXPECT_DEATH(queue->add_pages(3, 2), "end PageNum smaller than start PageNum");
  EXPECT_DEATH(queue->add_pages(30, 40), "adding pages with NULL PageInfos");
}

// A first-fit list always takes the lowest free pages: page 0 for the single page, then 1..4 for
// the block. funded_count counts only the pages committed by this call, so here it is 1 (page 4).
TEST_F(PageAllocatorTest, FirstFitListAllocatesLowestPagesAndBlocks) {
  fund(0, 3);
  auto list = make_list<PMEM_AOFFList>(0, 9);
  int64_t page = -1;
  bool funded = false;
  ASSERT_EQ(0, list->allocate_page(page, funded));
  EXPECT_EQ(0, page);
  int64_t first = -1;
  uint64_t funded_count = 0;
  ASSERT_EQ(0, list->allocate_block(first, 4, funded_count));
  EXPECT_EQ(1, first);
  EXPECT_EQ(1u, funded_count);  // pages 1..3 were funded, page 4 was committed now
  EXPECT_EQ(5u, list->free_pages());
  EXPECT_EQ("[5-9], \n", blocks_of(list->free_list()));
  // Freeing the block and then page 0 merges them with [5-9] into one free block [0-9].
  ASSERT_EQ(0, list->free_block(1, 4));
  ASSERT_EQ(0, list->free_page(0));
  EXPECT_EQ("[0-9], \n", blocks_of(list->free_list()));
  EXPECT_EQ(10u, list->free_pages());
}

// With a two-page file, the lowest free page 4 cannot be committed; the call overwrites page with
// -1 and leaves page 4 NotFunded inside the unchanged [4-9] block.
TEST_F(PageAllocatorTest, FirstFitPageThatCannotBeCommittedStaysFree) {
  limit_file_size(2 * PAGE);
  ASSERT_EQ(0, PMEM_BackingStorage::resize(2 * PAGE));
  auto list = make_list<PMEM_AOFFList>(4, 9);
  int64_t page = 7;
  bool funded = true;
  EXPECT_FAILS_WITH(ENOMEM, list->allocate_page(page, funded));
  EXPECT_EQ(-1, page);
  EXPECT_TRUE(record(4)->is_not_funded());
  EXPECT_EQ("[4-9], \n", blocks_of(list->free_list()));
  EXPECT_EQ(6u, list->free_pages());
}

// The block [0-3] commits pages 0 and 1, then fails on page 2; the whole block goes back to the
// free list, pages 0 and 1 stay Free (committed) and page 2 stays NotFunded.
TEST_F(PageAllocatorTest, FirstFitBlockIsRolledBackWhenAPageCannotBeCommitted) {
  limit_file_size(2 * PAGE);  // pages 0 and 1 can be committed, page 2 cannot
  ASSERT_EQ(0, PMEM_BackingStorage::resize(2 * PAGE));
  auto list = make_list<PMEM_AOFFList>(0, 9);
  int64_t first = 3;
  uint64_t funded_count = 0;
  EXPECT_FAILS_WITH(ENOMEM, list->allocate_block(first, 4, funded_count));
  EXPECT_EQ(-1, first);
  EXPECT_TRUE(record(0)->is_free());
  EXPECT_TRUE(record(1)->is_free());
  EXPECT_TRUE(record(2)->is_not_funded());
  EXPECT_EQ("[0-9], \n", blocks_of(list->free_list()));
  EXPECT_EQ(10u, list->free_pages());
}

// Only pages 0..3 are funded, so the walk through the free list uncommits those four and stops at
// page 4. unpopulated reports the 2 populated references added to page 2, and the four pages move
// from the free list to the defunded list.
TEST_F(PageAllocatorTest, FirstFitUncommitStopsAtTheFirstUnfundedPage) {
  fund(0, 3);
  auto list = make_list<PMEM_AOFFList>(0, 9);
  record(2)->atomic_add_populated_ref_count(2);
  EXPECT_EQ(4 * PAGE, committed_file_bytes());
  uint64_t uncommitted = 0, unpopulated = 0;
  ASSERT_EQ(0, list->uncommit_memory_chunk(64, uncommitted, unpopulated));
  EXPECT_EQ(4u, uncommitted);
  EXPECT_EQ(2u, unpopulated);
  EXPECT_EQ(0u, committed_file_bytes());
  EXPECT_EQ("[4-9], \n", blocks_of(list->free_list()));
  EXPECT_EQ("[0-3], \n", blocks_of(list->defunded_list()));
  EXPECT_EQ(6u, list->free_pages());
  EXPECT_EQ(4u, list->defunded_pages());
  for (int64_t page = 0; page < 4; page++) EXPECT_FALSE(record(page)->is_locked());

  // Nothing is committed any more, so a request for 100 pages returns 0 pages and no error; a
  // single chunk of 65 pages is over the 64-page limit and ends the process.
  ASSERT_EQ(0, list->uncommit_memory(100, uncommitted, unpopulated));  // nothing left to release
  EXPECT_EQ(0u, uncommitted);
  EXPECT_DEATH(list->uncommit_memory_chunk(65, uncommitted, unpopulated),
               "trying to uncommit pages more than chunk size");
}

// uncommit_memory splits 100 pages into chunks. Page 3 is locked, so every chunk passes over it:
// 29 of the 30 pages are defunded and only page 3 stays queued and committed.
TEST_F(PageAllocatorTest, UncommitIsChunkedAndSkipsLockedPages) {
  fund(0, 29);
  auto queue = make_list<PMEM_PageQueue>(0, 29);
  ASSERT_EQ(0, record(3)->try_lock());  // busy: passed over
  uint64_t uncommitted = 0, unpopulated = 0;
  ASSERT_EQ(0, queue->uncommit_memory(100, uncommitted, unpopulated));
  EXPECT_EQ(29u, uncommitted);
  EXPECT_EQ((std::vector<int64_t>{3}), pages_of_queue(*queue));
  EXPECT_EQ(29u, queue->defunded_pages());
  EXPECT_EQ(PAGE, committed_file_bytes());
  record(3)->unlock();
  queue->validate();
}

// Pages 5..9 start out defunded. A chunk of 3 recommits the lowest three, 5..7, which merge with
// the free block [0-4] into [0-7]. Each recommitted page is also pushed onto the global
// needs-pretouch stack, so the test compares that stack's size with its size before.
TEST_F(PageAllocatorTest, RecommitTakesTheLowestDefundedPages) {
  auto list = make_list<PMEM_AOFFList>(0, 4);
  for (int64_t page = 5; page < 10; page++) ASSERT_EQ(0, list->restore_page_to_defunded_list(page));
  EXPECT_EQ(5u, list->defunded_pages());
  int64_t before = PMEM::needs_pretouch_list_size();
  uint64_t done = 0;
  ASSERT_EQ(0, list->recommit_memory_chunk(3, done));
  EXPECT_EQ(3u, done);
  EXPECT_EQ("[8-9], \n", blocks_of(list->defunded_list()));
  EXPECT_EQ("[0-7], \n", blocks_of(list->free_list()));
  EXPECT_EQ(2u, list->defunded_pages());
  EXPECT_EQ(8u, list->free_pages());
  EXPECT_EQ(3 * PAGE, committed_file_bytes());
  EXPECT_EQ(before + 3, PMEM::needs_pretouch_list_size());
  for (int64_t page = 5; page < 8; page++) EXPECT_TRUE(record(page)->is_free());
  // Only pages 8 and 9 are still defunded, so a request for 10 recommits 2.
  ASSERT_EQ(0, list->recommit_memory(10, done));
  EXPECT_EQ(2u, done);
  EXPECT_EQ(0u, list->defunded_pages());
}

// With a seven-page file, pages 5 and 6 recommit and page 7 fails with EFBIG. Pages 7..9 return to
// the defunded list, and the recommitted pages are appended behind page 0 in the queue.
TEST_F(PageAllocatorTest, RecommitFailurePutsTheRestBackOnTheDefundedList) {
  auto queue = make_list<PMEM_PageQueue>(0, 0);
  limit_file_size(PAGE * 7);
  ASSERT_EQ(0, PMEM_BackingStorage::resize(7 * PAGE));
  for (int64_t page = 5; page < 10; page++) ASSERT_EQ(0, queue->restore_page_to_defunded_list(page));
  uint64_t done = 0;
  EXPECT_FAILS_WITH(EFBIG, queue->recommit_memory(5, done));
  EXPECT_EQ(2u, done);  // pages 5 and 6 lie inside the file
  EXPECT_EQ("[7-9], \n", blocks_of(queue->defunded_list()));
  EXPECT_EQ(3u, queue->defunded_pages());
  EXPECT_EQ((std::vector<int64_t>{0, 5, 6}), pages_of_queue(*queue));
  EXPECT_TRUE(was_logged(QV_TALL_LOG_INFO, "Obtained errno=27 when attempting to commit memory for page 7"));
}

TEST_F(PageAllocatorTest, RefreshGivesFreePagesFreshMemory) {
  fund(0, 2);
  auto list = make_list<PMEM_AOFFList>(0, 5);
  char* area = reserve_pages(1);
  ASSERT_EQ(0, PMEM_BackingStorage::map_region(area, 0, PAGE, PROT_READ | PROT_WRITE, false));
  area[100] = 42;
  ASSERT_EQ(0, record(1)->try_lock());  // busy pages are passed over
  uint64_t refreshed = 0;
  ASSERT_EQ(0, list->refresh_free_pages(refreshed));
  EXPECT_EQ(2u, refreshed);
  EXPECT_EQ(0, area[100]);  // page 0 now has fresh, zeroed memory
  record(1)->unlock();
  EXPECT_TRUE(record(0)->is_free());
  EXPECT_TRUE(record(3)->is_not_funded());

  // The queue is built before its pages are funded, and the refresh still counts all three,
  // because it goes by the page states at refresh time.
  auto queue = make_list<PMEM_PageQueue>(10, 12);
  fund(10, 12);
  ASSERT_EQ(0, queue->refresh_free_pages(refreshed));
  EXPECT_EQ(3u, refreshed);
}

// The needs-pretouch stack is process-wide, so sizes are compared with the size at the start.
// Pushing page 4 twice adds it once. Pops are last in, first out, and an empty stack returns
// nullptr. A popped page's link is cleared.
TEST_F(PageAllocatorTest, NeedsPretouchStackHoldsEachPageOnce) {
  int64_t before = PMEM_PageAllocator::needs_pretouch_list_size();
  EXPECT_EQ(nullptr, PMEM_PageAllocator::remove_page_from_needs_pretouch_list());
  PMEM_PageAllocator::add_page_to_needs_pretouch_list(record(4));
  PMEM_PageAllocator::add_page_to_needs_pretouch_list(record(4));
  PMEM_PageAllocator::add_page_to_needs_pretouch_list(record(9));
  EXPECT_EQ(before + 2, PMEM_PageAllocator::needs_pretouch_list_size());
  EXPECT_EQ(record(9), PMEM_PageAllocator::remove_page_from_needs_pretouch_list());
  EXPECT_EQ(record(4), PMEM_PageAllocator::remove_page_from_needs_pretouch_list());
  EXPECT_EQ(nullptr, PMEM_PageAllocator::remove_page_from_needs_pretouch_list());
  EXPECT_EQ(nullptr, record(4)->next_pretouch_page());
  EXPECT_EQ(before, PMEM_PageAllocator::needs_pretouch_list_size());
}

// EXPECT_DEATH runs each action in a child process, so changes such as marking page 5 Free do not
// carry over into later cases. The two lists word their NULL-record messages differently, and the
// expected strings keep that exact wording.
TEST_F(PageAllocatorTest, FatalChecksOfTheLists) {
  auto list = make_list<PMEM_AOFFList>(0, 3);
  auto queue = make_list<PMEM_PageQueue>(4, 7);
  struct Case {
    std::function<void()> action;
    const char* message;
  };
  const Case cases[] = {
      {[&] { list->restore_page_to_free_list(99); }, "freeing a PMEM page with NULL PageInfo"},
      {[&] { queue->restore_page_to_free_list(99); }, "freeing a PMEM page with NULL page info"},
      {[&] { list->restore_page_to_free_list(1); }, "Page should be free"},
      {[&] {
         record(5)->mark_free();
         queue->restore_page_to_defunded_list(5);
       },
       "Page should be free"},
      {[&] { queue->insert(nullptr); }, "PMEM_PageQueue insert called with NULL page info"},
      {[&] { queue->remove(record(6), nullptr); }, "previous node in PMEM PageQueue is NULL"},
      {[&] { queue->remove(record(6), record(4)); }, "node mismatch"},
      {[&] {
         // Page 1 was never locked, so uncommitting it ends the process.
         uint64_t u, p;
         int64_t pages[1] = {1};
         list->uncommit_pages_and_record(pages, 1, u, p);
       },
       "Page passed to uncommit_pages_and_record not locked"},
      {[&] {
         int64_t pages[65] = {};
         uint64_t done;
         list->recommit_pages_and_record(pages, 65, done);
       },
       "trying to uncommit pages more than chunk size"},
  };
  // The pattern is anchored with ^ and must match both the source-file prefix and the whole
  // message line.
  for (const Case& c : cases)
    EXPECT_DEATH(c.action(), std::string("^Error at src/pmem/pmem_pageAllocator.cpp:[0-9]+\n") + c.message + "\n");
}
