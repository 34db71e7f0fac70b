// The object's frames as they come back from the process that reads them:
// every offset's frames whole and in order, and a table cut short refused.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "frames_reader.hpp"
#include "tool_inputs.hpp"
#include "tool_test_support.hpp"

namespace {

using namespace locmap_test;

bool sameFrames(llvm::ArrayRef<locmap::Frame> a, llvm::ArrayRef<locmap::Frame> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.function == y.function && x.line == y.line && x.column == y.column &&
                  x.discriminator == y.discriminator;
         });
}

// Every byte of each fixture's text, unmapped ones and those past the end
// included: the frames read back from the child are those the object gives.
TEST(FramesReader, EveryOffsetGetsItsOwnFrames) {
  for (const char* name : {"nested.o", "loop.o", "shapes.o"}) {
    std::string path = fixture(name);
    locmap::TicksTable ticks;
    for (uint32_t offset = 0; offset < textSize(path) + 2; ++offset) ticks.emplace_back(offset, 1);
    locmap::FramesReader reader(path, ticks);
    std::optional<locmap::FramesTable> table = reader.finish();
    ASSERT_TRUE(table) << name;
    ASSERT_EQ(table->size(), ticks.size()) << name;
    auto object = locmap::openObject(path);
    ASSERT_TRUE(object) << name;
    std::unique_ptr<locmap::ObjectFrames> frames = locmap::ObjectFrames::create(*object->getBinary());
    ASSERT_TRUE(frames) << name;
    for (size_t entry = 0; entry < ticks.size(); ++entry) {
      llvm::DIInliningInfo expected = frames->framesAt(ticks[entry].first);
      EXPECT_TRUE(sameFrames(table->framesAt(entry), locmap::framesOf(expected))) << name << " offset " << entry;
    }
  }
}

// A table cut anywhere short of its end does not read back.
TEST(FramesReader, ShortTablesAreRefused) {
  locmap::TicksTable ticks = {{0, 1}, {3, 1}, {0x20, 1}};
  locmap::FramesReader reader(fixture("nested.o"), ticks);
  std::optional<locmap::FramesTable> table = reader.finish();
  ASSERT_TRUE(table);
  int file = memfd_create("table", MFD_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_TRUE(table->write(file));
  off_t size = lseek(file, 0, SEEK_END);
  for (off_t cut = 0; cut < size; ++cut) {
    ASSERT_EQ(ftruncate(file, cut), 0);
    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    EXPECT_FALSE(locmap::FramesTable::read(file)) << "cut at " << cut << " of " << size;
  }
  close(file);
}

}  // namespace
