// Failure records: ten slots claimed without locks, and what SQ_ASSERT and the
// error lines record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "csl_test_support.hpp"
#include "diag_log.hpp"

using namespace scryvo_test;

namespace {

// The same path that the assertion test expects in SQ_ASSERT's message and slot.
constexpr const char* sq_unit_path = "tests/diag_test.cpp";

TEST(ScryvoDiag, ElevenFailuresFillTenSlots) {
  for (unsigned long line = 1; line <= 11; line++) ScryvoDiag::abend(line, "unit.cpp", 100 + static_cast<int>(line));
  EXPECT_TRUE(ScryvoDiag::_triggered);
  EXPECT_EQ(ScryvoDiag::_index, 9);
  for (int slot = 0; slot < ScryvoDiag::SLOTS; slot++) {
    EXPECT_EQ(ScryvoDiag::_line[slot], static_cast<unsigned long>(slot + 1));
    EXPECT_STREQ(ScryvoDiag::_file[slot], "unit.cpp");
    EXPECT_EQ(ScryvoDiag::_pid[slot], 101 + slot);
  }
}

TEST(ScryvoDiag, ConcurrentFailuresEachGetTheirOwnSlot) {
  constexpr int THREADS = 8, PER_THREAD = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([t] {
      for (int k = 0; k < PER_THREAD; k++)
        ScryvoDiag::abend(static_cast<unsigned long>(1 + t * PER_THREAD + k), "unit.cpp", t);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ScryvoDiag::_index, 9);
  std::set<unsigned long> lines(ScryvoDiag::_line, ScryvoDiag::_line + ScryvoDiag::SLOTS);
  EXPECT_EQ(lines.size(), 10u) << "no slot written twice";
  EXPECT_EQ(lines.count(0), 0u) << "no slot left empty";
}

TEST(ScryvoDiag, AssertionReportsRecordsAndContinues) {
  bool continued = false;
  testing::internal::CaptureStderr();
  // Taken one line above SQ_ASSERT so that it equals the line the assertion reports.
  const int line = __LINE__ + 1;
  SQ_ASSERT(continued);
  // Reached only if a failed SQ_ASSERT lets execution continue.
  continued = true;
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(continued);
  EXPECT_EQ(error_messages(text), std::vector<std::string>{"SQ_ASSERT() failed at line " + std::to_string(line) +
                                                           " in file \"tests/diag_test.cpp\".\n"});
  EXPECT_TRUE(ScryvoDiag::_triggered);
  EXPECT_EQ(ScryvoDiag::_line[0], static_cast<unsigned long>(line));
  EXPECT_STREQ(ScryvoDiag::_file[0], "tests/diag_test.cpp");
  EXPECT_EQ(ScryvoDiag::_pid[0], getpid());
}

TEST(ScryvoDiag, TraceLinesFollowTheVerbosity) {
  ScryvoDiag::_verbosity = 2;
  testing::internal::CaptureStderr();
  // With verbosity 2, level 2 is printed and level 3 is not.
  SQ_TRACE(2, "shown %d\n", 2);
  SQ_TRACE(3, "hidden %d\n", 3);
  EXPECT_EQ(trace_messages(testing::internal::GetCapturedStderr()), std::vector<std::string>{"shown 2\n"});
  EXPECT_FALSE(ScryvoDiag::_triggered) << "traces record nothing";
}

}  // namespace
