// The leak tracker in a real process: the child program runs under the heap
// interposer with the host's stack walker, and the sites it reports must name
// the workload's functions with exact counts and bytes.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Exit status and combined output of one child run. The status stays -1 when popen fails or when
// the child did not exit normally.
struct ChildRun {
  int status = -1;
  std::string out;
};

ChildRun run_child(const char* command) {
  // LEAK_HEAPHOOK and LEAK_CHILD are string macros for the interposer library and the child
  // program. The line preloads the one into the other, and 2>&1 folds stderr into the captured
  // text.
  std::string line = std::string("LD_PRELOAD=") + LEAK_HEAPHOOK + " " + LEAK_CHILD + " " + command + " 2>&1";
  ChildRun run;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  // Reads in 4096-byte chunks until end of file, so output of any length is kept whole.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  int status = pclose(pipe);
  // A child ended by a signal becomes -1, so ASSERT_EQ(status, 0) fails for it just as for a
  // nonzero exit.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// One parsed "site" line: the type name, the four counters, then one name per frame, innermost
// first.
struct Site {
  std::string type;
  unsigned long alloc_count, alloc_bytes, dealloc_count, dealloc_bytes;
  std::vector<std::string> frames;
};

std::vector<Site> sites_of(const std::string& out) {
  std::vector<Site> sites;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that start with "site " are parsed. The "misses", "enabled" and report lines are
    // skipped.
    if (line.rfind("site ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    Site site;
    words >> site.type >> site.alloc_count >> site.alloc_bytes >> site.dealloc_count >> site.dealloc_bytes;
    // Each remaining whitespace-separated word is taken as one frame name.
    for (std::string frame; words >> frame;) site.frames.push_back(frame);
    sites.push_back(site);
  }
  return sites;
}

// The sites whose stack starts with these functions, innermost first: the
// function that called the allocator comes first, never the interposer.
std::vector<Site> named(const std::vector<Site>& sites, std::vector<std::string> functions) {
  std::vector<Site> found;
  for (const Site& site : sites)
    if (functions.size() <= site.frames.size() && std::equal(functions.begin(), functions.end(), site.frames.begin()))
      found.push_back(site);
  return found;
}

TEST(LeakPreload, SitesNameTheFunctionsThatAllocated) {
  ChildRun run = run_child("workload");
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_NE(run.out.find("enabled 1\n"), std::string::npos) << run.out;
  std::vector<Site> sites = sites_of(run.out);
  // The expected figures trace the workload. leak_depth1 runs three times at 100 bytes, giving 3
  // and 300. leak_level3 makes three 200-byte blocks, 600 bytes, with one freed (1, 200). The
  // realloc moves leak_realloc_origin's 10 bytes out as a free and counts 5000 at
  // leak_realloc_grow. The 4 MiB mapping counts as two 2 MiB pages, and 6000 bytes as two 4 KiB
  // pages. leak_static_block has C++ linkage, so its name carries "()".
  struct Case {
    std::vector<std::string> functions;
    const char* type;
    unsigned long alloc_count, alloc_bytes, dealloc_count, dealloc_bytes;
  } cases[] = {
      {{"leak_depth1", "run_workload"}, "malloc", 3, 300, 0, 0},
      {{"leak_level3", "leak_level2", "leak_level1", "run_workload"}, "malloc", 3, 600, 1, 200},
      {{"leak_calloc"}, "malloc", 2, 200, 0, 0},
      {{"leak_realloc_origin"}, "malloc", 1, 10, 1, 10},
      {{"leak_realloc_grow"}, "malloc", 1, 5000, 0, 0},
      {{"leak_map_large"}, "mmap_2m", 2, 4ul << 20, 0, 0},
      {{"leak_map_small"}, "mmap_4k", 2, 8192, 0, 0},
      {{"map_and_keep_briefly"}, "mmap_4k", 3, 3 * 4096, 3, 3 * 4096},
      {{"leak_in_thread"}, "malloc", 1, 64, 0, 0},
      {{"leak_posix_memalign"}, "malloc", 1, 256, 0, 0},
      {{"leak_aligned_alloc"}, "malloc", 1, 128, 0, 0},
      {{"leak_memalign"}, "malloc", 1, 64, 0, 0},
      {{"leak_valloc"}, "malloc", 1, 100, 0, 0},
      {{"leak_pvalloc"}, "malloc", 1, 100, 0, 0},
      {{"aligned_and_freed"}, "malloc", 1, 32, 1, 32},
      {{"realloc_to_nothing"}, "malloc", 1, 40, 1, 40},
      {{"leak_static_block()", "run_workload"}, "malloc", 1, 77, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<Site> found = named(sites, c.functions);
    // Exactly one site per stack is expected; a second match would mean one call site was split
    // across two sites.
    ASSERT_EQ(found.size(), 1u) << c.functions[0] << "\n" << run.out;
    EXPECT_EQ(found[0].type, c.type) << c.functions[0];
    EXPECT_EQ(found[0].alloc_count, c.alloc_count) << c.functions[0];
    EXPECT_EQ(found[0].alloc_bytes, c.alloc_bytes) << c.functions[0];
    EXPECT_EQ(found[0].dealloc_count, c.dealloc_count) << c.functions[0];
    EXPECT_EQ(found[0].dealloc_bytes, c.dealloc_bytes) << c.functions[0];
  }
  // The one malloc miss is the free of the block allocated before enabling. The one mmap_4k miss
  // is the 4 KiB munmap inside the large mapping, which matches no 4 KiB page.
  EXPECT_NE(run.out.find("misses malloc 1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("misses mmap_2m 0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("misses mmap_4k 1\n"), std::string::npos) << run.out;
  size_t text = run.out.find("text-report\n");
  ASSERT_NE(text, std::string::npos);
  // Only the realloc site has exactly 5000 bytes live in one block, so this line picks it out of
  // the text report.
  EXPECT_NE(run.out.find("Used: 5000 (1), malloc: 5000 (1), free: 0 (0)\n", text), std::string::npos);
  // Interior frames are named as well, not only the innermost one.
  EXPECT_NE(run.out.find("\t* leak_level2 (0x", text), std::string::npos);
  // A static function, named only by the program's full symbol table, in all three reports.
  size_t folded = run.out.find("folded-report\n"), xml = run.out.find("xml-report\n");
  ASSERT_NE(folded, std::string::npos);
  ASSERT_NE(xml, std::string::npos);
  // Each search is limited to the slice between two report headers, so each report is checked on
  // its own.
  EXPECT_NE(run.out.substr(text, folded - text).find("\t* leak_static_block() (0x"), std::string::npos);
  // Folded stacks run outermost first: run_workload comes before leak_static_block(), and the line
  // ends with its 77 live bytes.
  EXPECT_NE(run.out.substr(folded, xml - folded).find(";run_workload;leak_static_block() 77\n"), std::string::npos);
  EXPECT_NE(run.out.find("<name>leak_static_block()</name>", xml), std::string::npos);
}

TEST(LeakPreload, EnableKeepsResetEmptiesDisableStops) {
  ChildRun run = run_child("switches");
  ASSERT_EQ(run.status, 0) << run.out;
  // Reading "again 1 1 1": still enabled, a second enable left the site count as it was, and the
  // free of the untracked block is one miss.
  EXPECT_NE(run.out.find("again 1 1 1\n"), std::string::npos) << run.out;
  // After reset, tracking stays on, there are no sites, site_count is 0, and the miss count is
  // cleared too.
  EXPECT_NE(run.out.find("reset 1 0 0 0\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("after-reset 1\n"), std::string::npos) << run.out;
  // After disabling, tracking is off, and a later leak_depth1 leaves no site in use.
  EXPECT_NE(run.out.find("disabled 0 0\n"), std::string::npos) << run.out;
}

TEST(LeakPreload, FullSiteTableRemovesTheHooksAndKeepsTheReport) {
  ChildRun run = run_child("fill");
  ASSERT_EQ(run.status, 0) << run.out;
  // stopped, not enabled, every slot taken, no walk after the stop
  EXPECT_NE(run.out.find("fill 1 0 1048573 0 "), std::string::npos) << run.out;
  // The XML report after the stop still shows the full count of 1048573.
  EXPECT_NE(run.out.find("report 1\n"), std::string::npos) << run.out;
  // Enabling again clears the stopped flag and starts with an empty table.
  EXPECT_NE(run.out.find("enabled-again 1 0 0\n"), std::string::npos) << run.out;
}

// In sampling mode the interposer itself skips what is not sampled; the
// estimates come near the real figures, and back in exact mode every call
// is seen again.
TEST(LeakPreload, SamplingEstimatesThenExactCountsAgain) {
  ChildRun run = run_child("sampling");
  ASSERT_EQ(run.status, 0) << run.out;
  // The "exact 0" line splits the output: sites printed before it come from the sampling phase,
  // the rest from exact mode.
  size_t exact = run.out.find("exact 0\n");
  ASSERT_NE(exact, std::string::npos) << run.out;
  std::vector<Site> sampled = named(sites_of(run.out.substr(0, exact)), {"sampled_block"});
  ASSERT_EQ(sampled.size(), 1u) << run.out;
  // 40,000 blocks of 64 bytes, half of them freed; some 600 samples.
  EXPECT_NEAR(sampled[0].alloc_count, 40000.0, 40000 * 0.25);
  // The limits are 2,560,000 bytes plus or minus 640,000. Frees get a looser 30% bound because
  // only about half of the samples are freed.
  EXPECT_NEAR(sampled[0].alloc_bytes, 40000.0 * 64, 40000 * 64 * 0.25);
  EXPECT_NEAR(sampled[0].dealloc_count, 20000.0, 20000 * 0.3);
  std::vector<Site> counted = named(sites_of(run.out.substr(exact)), {"exact_block"});
  ASSERT_EQ(counted.size(), 1u) << run.out;
  // The exact phase has 100 blocks of 48 bytes, 4800 in all. The frees at i % 4 != 0 take 75 of
  // them, 3600 bytes.
  EXPECT_EQ(counted[0].alloc_count, 100u);
  EXPECT_EQ(counted[0].alloc_bytes, 4800u);
  EXPECT_EQ(counted[0].dealloc_count, 75u);
  EXPECT_EQ(counted[0].dealloc_bytes, 3600u);
  // The print after the switch must show no malloc miss, so no free in either phase was counted as
  // a miss.
  EXPECT_NE(run.out.find("misses malloc 0\n", exact), std::string::npos) << run.out;
}

}  // namespace
