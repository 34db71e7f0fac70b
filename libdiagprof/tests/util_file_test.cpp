// WithOpenFD over real files.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "init_test_support.hpp"
#include "util.hpp"

namespace {

using qvprof::WithOpenFD;

class WithOpenFDTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("ten");
    FILE* file = fopen(path_.c_str(), "w");
    fputs("0123456789", file);
    fclose(file);
  }
  qvprof_test::TempDir dir_;
  std::string path_;
};

TEST_F(WithOpenFDTest, ReadAllStopsWithEagainWhenTheFileEndsFirst) {
  WithOpenFD file(path_.c_str(), O_RDONLY);
  ASSERT_GE(file.fd(), 0);
  char buffer[20];
  errno = 0;
  EXPECT_EQ(file.read_all(buffer, 20), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

TEST_F(WithOpenFDTest, ReadsWholeAndAtOffsets) {
  WithOpenFD file(path_.c_str(), O_RDONLY);
  char buffer[10];
  EXPECT_EQ(file.read_all(buffer, 0), 0);
  EXPECT_EQ(file.read_all_at(buffer, 6, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file.read(buffer, 10), 0) << "at end of file";
  EXPECT_EQ(file.read_all_at(buffer, 0, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(file.read_all_at(buffer, ~0UL, 1), -1) << "seek fails";
}

TEST_F(WithOpenFDTest, FailedOpenAndReadErrors) {
  WithOpenFD missing(dir_.file("missing").c_str(), O_RDONLY);
  EXPECT_EQ(missing.fd(), -1);
  char buffer[4];
  EXPECT_EQ(missing.read(buffer, 4), -1);
  EXPECT_EQ(missing.read_all(buffer, 4), -1);
  WithOpenFD write_only(path_.c_str(), O_WRONLY);
  EXPECT_EQ(write_only.read(buffer, 4), -1);
}

TEST_F(WithOpenFDTest, DestructorClosesTheDescriptor) {
  int fd;
  {
    WithOpenFD file(path_.c_str(), O_RDONLY);
    fd = file.fd();
    ASSERT_GE(fd, 0);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(WithOpenFDPipeTest, ReadAllGathersPiecesFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string path = "/proc/self/fd/" + std::to_string(fds[0]);
  WithOpenFD reader(path.c_str(), O_RDONLY);
  close(fds[0]);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  ASSERT_EQ(write(fds[1], "def", 3), 3);
  close(fds[1]);
  char buffer[6];
  EXPECT_EQ(reader.read_all(buffer, 6), 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

}  // namespace
