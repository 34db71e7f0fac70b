// csl2bin as people run it: the bytes it writes, and every failure with its
// message and status, the output file left as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// status is the tool's exit code, or -1 when the command did not exit normally; out and err hold
// what it wrote to stdout and stderr.
struct ToolRun {
  int status;
  std::string out, err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class Csl2bin : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs of this test binary from sharing a directory.
    dir_ = fs::temp_directory_path() / ("csl2bin_test." + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const char* name) const { return dir_ / name; }

  // Builds a shell command with each argument in single quotes, sends both output streams to files
  // in the test directory, and reads them back after std::system returns.
  ToolRun run(const std::vector<std::string>& args) const {
    std::string command = CSL2BIN;
    for (const std::string& arg : args) command += " '" + arg + "'";
    command += " >" + path("stdout").string() + " 2>" + path("stderr").string();
    const int status = std::system(command.c_str());
    // WIFEXITED and WEXITSTATUS decode the wait status that std::system returns.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(path("stdout")), read_file(path("stderr"))};
  }

  fs::path dir_;
};

TEST_F(Csl2bin, WritesTheConvertedBytes) {
  // The input has 46 characters. The string "hi" gives 2 bytes, the BEEF block plus the one extra
  // copy closed by R0000 gives 4, and 41 written once plus two repetitions gives 3, so 9 bytes in
  // all.
  write_file(path("in.csl"), "[S0002]hi,\nR0001,[2X000]BEEF,R0000,[1X002]41,\n");
  ToolRun r = run({path("in.csl"), path("out.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The literal is split because "\xBE" directly followed by "AAA" would be read as one longer hex
  // escape.
  EXPECT_EQ(read_file(path("out.bin")), std::string("hi\xEF\xBE\xEF\xBE"
                                                    "AAA"));
  EXPECT_EQ(r.out, "csl2bin: 46 characters of " + path("in.csl").string() + " converted into 9 bytes in " +
                       path("out.bin").string() + "\n");
}

struct FailureRow {
  const char* name;
  std::string input;                 // written to in.csl unless empty
  std::vector<std::string> options;  // before the two files
  int status;
  std::string err_part;
};

// Conversion failures exit with 1 and bad options with 2, and 20971521 is one byte over the
// largest accepted area. In every case stdout stays empty and out.bin keeps "previous".
TEST_F(Csl2bin, FailuresLeaveTheOutputAsItWas) {
  const FailureRow rows[] = {
      {"bad record", "[S0002]hi,\n[1Y000]41,\n", {}, 1, "Unexpected bracket contents \"[1Y000]\" at line 2"},
      {"repeat of nothing", "[S0002]hi,R0002,", {}, 1, "repeats nothing"},
      {"output beyond --max-size", "[S0004]abcd,", {"--max-size", "3"}, 1, "Exceed available memory"},
      {"max size not a number", "[S0002]hi,", {"--max-size", "3k"}, 2, "--max-size needs a byte count"},
      {"max size above the limit", "[S0002]hi,", {"--max-size", "20971521"}, 2, "--max-size needs a byte count"},
      {"unknown option", "[S0002]hi,", {"--bogus"}, 2, "unknown option --bogus"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(path("in.csl"), row.input);
    // Refilled before each run, so any overwrite or truncation of the output shows.
    write_file(path("out.bin"), "previous");
    std::vector<std::string> args = row.options;
    args.push_back(path("in.csl"));
    args.push_back(path("out.bin"));
    ToolRun r = run(args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.err.find(row.err_part), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path("out.bin")), "previous");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Csl2bin, MissingFilesAndArgumentsAreNamed) {
  // A missing input fails before out.bin is created.
  ToolRun missing = run({path("none.csl"), path("out.bin")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "csl2bin: can't open " + path("none.csl").string() + ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(path("out.bin")));

  write_file(path("in.csl"), "[S0002]hi,");
  ToolRun unwritable = run({path("in.csl"), path("no/such/dir/out.bin")});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err,
            "csl2bin: can't create " + path("no/such/dir/out.bin").string() + ": No such file or directory\n");

  // A single argument is a usage error: exit status 2, followed by the usage text.
  ToolRun one = run({path("in.csl")});
  EXPECT_EQ(one.status, 2);
  EXPECT_TRUE(one.err.starts_with("csl2bin: needs an input file and an output file\nusage: csl2bin")) << one.err;
}

}  // namespace
