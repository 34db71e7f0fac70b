// Our DWARF walk against llvm-symbolizer over every byte of each fixture's text
// section: the frames must agree, and wherever a node is found it must hold a
// location at the innermost frame's line and column.
#include <gtest/gtest.h>

#include <iostream>

#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "offset_mapper.hpp"
#include "tool_inputs.hpp"
#include "tool_test_support.hpp"

namespace {

// Loads the fixture's module from name.ll and its object from name.o; the mapper is built only
// when both load, so the tests check `mapper` alone to cover a failure in either input or in
// `OffsetMapper::create`.
struct Fixture {
  locmap::ParsedModule parsed;
  std::unique_ptr<llvm::object::OwningBinary<llvm::object::ObjectFile>> object;
  std::unique_ptr<locmap::OffsetMapper> mapper;

  explicit Fixture(const std::string& name) {
    parsed = locmap::readModule(locmap_test::fixture(name + ".ll"), "test");
    object = locmap::openObject(locmap_test::fixture(name + ".o"));
    if (parsed.module && object) mapper = locmap::OffsetMapper::create(*object->getBinary(), *parsed.module);
  }
};

// True when any of the node's locations has the frame's line and column; the discriminator is not
// compared here.
bool holdsPosition(const quovell::InlineTreeNode& node, const llvm::DILineInfo& frame) {
  for (const llvm::DILocation* location : node.locations)
    if (location->getLine() == frame.Line && location->getColumn() == frame.Column) return true;
  return false;
}

class SymbolizerCrossCheck : public ::testing::TestWithParam<const char*> {};

TEST_P(SymbolizerCrossCheck, FramesAgreeAndNodesHoldTheInnermostPosition) {
  Fixture fixture(GetParam());
  ASSERT_TRUE(fixture.mapper);
  std::string object = locmap_test::fixture(std::string(GetParam()) + ".o");
  // One query per byte of the text section, offsets 0 to size-1, so the symbolizer is asked about
  // every byte.
  std::vector<uint64_t> offsets(locmap_test::textSize(object));
  for (uint64_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
  std::vector<std::vector<locmap_test::SymbolizerFrame>> expected = locmap_test::symbolize(object, offsets);
  // `symbolize` returns one frame list per JSON line it could parse, so equal sizes mean every
  // address got an answer.
  ASSERT_EQ(expected.size(), offsets.size());

  size_t mapped = 0;
  for (uint32_t offset = 0; offset < offsets.size(); ++offset) {
    llvm::DIInliningInfo frames = fixture.mapper->framesAt(offset);
    const quovell::InlineTreeNode* node = fixture.mapper->nodeAt(offset);
    // Offsets where the mapper finds no node are skipped entirely, so frames are compared only
    // where a node exists; `mapped` counts those offsets.
    if (!node) continue;
    ++mapped;
    // Frame counts must match first, because the loop below indexes the symbolizer's frames by our
    // frame index.
    ASSERT_EQ(frames.getNumberOfFrames(), expected[offset].size()) << "offset " << offset;
    for (uint32_t i = 0; i < frames.getNumberOfFrames(); ++i) {
      const llvm::DILineInfo& ours = frames.getFrame(i);
      const locmap_test::SymbolizerFrame& theirs = expected[offset][i];
      EXPECT_EQ(ours.FunctionName, theirs.function) << "offset " << offset << " frame " << i;
      EXPECT_EQ(ours.Line, theirs.line) << "offset " << offset << " frame " << i;
      EXPECT_EQ(ours.Column, theirs.column) << "offset " << offset << " frame " << i;
      EXPECT_EQ(ours.Discriminator, theirs.discriminator) << "offset " << offset << " frame " << i;
    }
    // Frame 0 is the innermost frame of the inlining chain.
    EXPECT_TRUE(holdsPosition(*node, frames.getFrame(0))) << "offset " << offset;
  }
  // Without at least one mapped offset the loop above would have checked nothing.
  EXPECT_GT(mapped, 0u);
  std::cout << GetParam() << ": " << mapped << " of " << offsets.size() << " text offsets mapped to a node\n";
  // Both counts go into the test's recorded properties, such as gtest's XML report.
  RecordProperty("mapped_offsets", int(mapped));
  RecordProperty("text_offsets", int(offsets.size()));
}

// Each value is a fixture base name, expanded to its .ll and .o files.
INSTANTIATE_TEST_SUITE_P(Fixtures, SymbolizerCrossCheck, ::testing::Values("nested", "loop", "shapes"));

// A relocatable object's debug addresses live in relocations against the text
// section: only with those applied, and the section index in the query, does a
// later function's code resolve to its own lines.
TEST(OffsetMapper, LaterFunctionsOfARelocatableObjectKeepTheirLines) {
  Fixture fixture("nested");
  ASSERT_TRUE(fixture.mapper);
  std::vector<std::vector<locmap_test::SymbolizerFrame>> expected =
      locmap_test::symbolize(locmap_test::fixture("nested.o"), {0x20});
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_EQ(expected[0].size(), 1u);
  EXPECT_EQ(expected[0][0].function, "twice");
  llvm::DIInliningInfo frames = fixture.mapper->framesAt(0x20);
  ASSERT_EQ(frames.getNumberOfFrames(), 1u);
  EXPECT_EQ(frames.getFrame(0).FunctionName, "twice");
  EXPECT_EQ(frames.getFrame(0).Line, expected[0][0].line);
  EXPECT_NE(frames.getFrame(0).Line, 0u);
}

}  // namespace
