/*
 * Gets inline frames for the profile's offsets by forking a child that reads the object and writes
 * a packed FramesTable into an in-memory file, with its standard error sent to a second one. The
 * parent later waits in finish, copies the child's messages to its own standard error, and reads
 * the table back. The table crosses as three count-prefixed arrays, and read checks every count
 * and index against the file size before trusting them. When no child can be started, the
 * constructor reads the frames in-process into here_. Construct the reader, then call finish once;
 * the destructor kills a child that was never finished.
 */
#include "frames_reader.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "llvm/Support/raw_ostream.h"
#include "object_read_guard.hpp"
#include "tool_inputs.hpp"

namespace locmap {

namespace {

bool writeAll(int file, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(file, at, size);
    // EINTR is retried; a zero-byte write counts as failure so the loop cannot spin forever.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += written;
    size -= size_t(written);
  }
  return true;
}

bool readAll(int file, void* data, size_t size) {
  char* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t got = ::read(file, at, size);
    if (got < 0 && errno == EINTR) continue;
    // A zero return is end of file before size bytes arrived, which is a short transfer.
    if (got <= 0) return false;
    at += got;
    size -= size_t(got);
  }
  return true;
}

// A count, then that many elements' bytes.
template <typename Elements>
bool writeElements(int file, const Elements& elements) {
  uint64_t count = elements.size();
  // The elements are sent as raw bytes. This works because the reader is the same program, forked
  // on the same machine, so layout and byte order match.
  return writeAll(file, &count, sizeof count) && writeAll(file, elements.data(), count * sizeof(elements[0]));
}

// What writeElements wrote, refusing a count the rest of the file cannot hold.
template <typename Elements>
bool readElements(int file, uint64_t& bytesLeft, Elements& elements) {
  uint64_t count = 0;
  if (bytesLeft < sizeof count || !readAll(file, &count, sizeof count)) return false;
  bytesLeft -= sizeof count;
  // Dividing instead of multiplying avoids overflow. With 100 bytes left and 20-byte PackedFrames,
  // a count of 5 is accepted and 6 is refused before resize allocates.
  if (count > bytesLeft / sizeof(elements[0])) return false;
  elements.resize(count);
  bytesLeft -= count * sizeof(elements[0]);
  return readAll(file, elements.data(), count * sizeof(elements[0]));
}

// The frames of every offset of `ticks`; none after printing why not.
std::optional<FramesTable> readFrames(const std::string& path, const TicksTable& ticks) {
  ObjectReadGuard reading(path);
  auto object = openObject(path);
  if (!object) return std::nullopt;
  std::unique_ptr<ObjectFrames> frames = ObjectFrames::create(*object->getBinary());
  if (!frames) return std::nullopt;
  FramesTable table;
  // Each tick adds exactly one entry, possibly empty, so entry i of the table belongs to the i-th
  // offset of ticks.
  for (const auto& [offset, count] : ticks) table.add(frames->framesAt(offset));
  // The error is checked only after all lookups, since damage is found while frames are being
  // read.
  if (reportDamagedDebugInfo(frames->debugInfoError(), path)) return std::nullopt;
  return table;
}

[[noreturn]] void readFramesAndExit(const std::string& path, const TicksTable& ticks, int results) {
  std::optional<FramesTable> table = readFrames(path, ticks);
  // _exit skips atexit handlers and stdio flushing, which a forked child would otherwise run a
  // second time on state copied from the parent.
  if (!table) _exit(1);
  if (!table->write(results)) {
    reportUnreadableObject(path, std::string("Passing its frames on failed: ") + std::strerror(errno));
    _exit(1);
  }
  _exit(0);
}

// Copies what the child wrote on its standard error to ours.
void passOn(int messages) {
  // The child's writes moved the file offset it shares with this descriptor to the end, so it must
  // be rewound first.
  if (lseek(messages, 0, SEEK_SET) != 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(messages, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !writeAll(STDERR_FILENO, buffer, size_t(got))) return;
  }
}

}  // namespace

void FramesTable::add(const llvm::DIInliningInfo& info) {
  for (uint32_t i = 0; i < info.getNumberOfFrames(); ++i) {
    const llvm::DILineInfo& frame = info.getFrame(i);
    auto [name, added] = nameStarts_.try_emplace(frame.FunctionName, uint32_t(names_.size()));
    // Each name is stored once, and nameStart is its offset in names_. For names f, g, f, names_
    // holds "fg" and the starts are 0, 1, 0.
    if (added) names_ += frame.FunctionName;
    frames_.push_back(
        {name->second, uint32_t(frame.FunctionName.size()), frame.Line, frame.Column, frame.Discriminator});
  }
  // firstFrame_ begins as {0}. Adding offsets with 2 and then 0 frames gives {0, 2, 2}, so entry 1
  // is the empty range from 2 to 2.
  firstFrame_.push_back(uint32_t(frames_.size()));
}

llvm::SmallVector<Frame, 4> FramesTable::framesAt(size_t entry) const {
  llvm::SmallVector<Frame, 4> frames;
  // entry must be below size(); the frames cover firstFrame_[entry] up to firstFrame_[entry + 1].
  for (uint32_t i = firstFrame_[entry]; i < firstFrame_[entry + 1]; ++i) {
    const PackedFrame& frame = frames_[i];
    frames.push_back({llvm::StringRef(names_.data() + frame.nameStart, frame.nameLength), frame.line, frame.column,
                      frame.discriminator});
  }
  return frames;
}

bool FramesTable::write(int file) const {
  // nameStarts_ is not written, so a table that was read back has it empty.
  return writeElements(file, firstFrame_) && writeElements(file, frames_) && writeElements(file, names_);
}

std::optional<FramesTable> FramesTable::read(int file) {
  struct stat status;
  if (fstat(file, &status) != 0) return std::nullopt;
  // The file's size bounds every count that readElements accepts.
  uint64_t bytesLeft = uint64_t(status.st_size);
  FramesTable table;
  if (!readElements(file, bytesLeft, table.firstFrame_) || !readElements(file, bytesLeft, table.frames_) ||
      !readElements(file, bytesLeft, table.names_))
    return std::nullopt;
  // Every offset's frames within the table, every name within the names.
  if (table.firstFrame_.empty() || table.firstFrame_.front() != 0 || table.firstFrame_.back() != table.frames_.size())
    return std::nullopt;
  // Non-decreasing bounds keep each range in framesAt inside frames_.
  for (size_t i = 1; i < table.firstFrame_.size(); ++i)
    if (table.firstFrame_[i] < table.firstFrame_[i - 1]) return std::nullopt;
  for (const PackedFrame& frame : table.frames_)
    if (uint64_t(frame.nameStart) + frame.nameLength > table.names_.size()) return std::nullopt;
  return table;
}

FramesReader::FramesReader(std::string objectPath, const TicksTable& ticks) : objectPath_(std::move(objectPath)) {
  // Both files are inherited across fork; MFD_CLOEXEC only closes them on exec.
  results_ = memfd_create("frames", MFD_CLOEXEC);
  messages_ = memfd_create("frame messages", MFD_CLOEXEC);
  pid_t parent = getpid();
  // Forking happens only when both files exist; otherwise child_ stays -1 and the frames are read
  // below.
  if (results_ >= 0 && messages_ >= 0) child_ = fork();
  if (child_ == 0) {
    // A child left behind would read on for nothing after the caller ended.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come, so the child quits.
    // Standard error is redirected into the messages file.
    if (getppid() != parent || dup2(messages_, STDERR_FILENO) < 0) _exit(1);
    readFramesAndExit(objectPath_, ticks, results_);
  }
  // This runs only when fork failed or was never tried; the parent with a child has child_ above
  // 0.
  if (child_ < 0) here_ = readFrames(objectPath_, ticks);
}

FramesReader::~FramesReader() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    // The killed child is reaped, retrying on EINTR, so it does not stay a zombie.
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (results_ >= 0) close(results_);
  if (messages_ >= 0) close(messages_);
}

std::optional<FramesTable> FramesReader::finish() {
  // The frames were read in-process, and any errors were already printed then.
  if (child_ < 0) return std::move(here_);
  int status = 0;
  while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  // Clearing child_ stops the destructor from killing or waiting on a process already reaped.
  child_ = -1;
  // Our own buffered errors are flushed first, so the child's messages follow them in order.
  llvm::errs().flush();
  passOn(messages_);
  if (WIFSIGNALED(status)) {
    reportUnreadableObject(objectPath_, "Reading its contents ended with signal " + std::to_string(WTERMSIG(status)));
    return std::nullopt;
  }
  // On a non-zero exit the child printed why itself, and that has just been passed on.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::optional<FramesTable> table;
  // The child's writes left the shared offset at the end, so the file is rewound before reading.
  if (lseek(results_, 0, SEEK_SET) == 0) table = FramesTable::read(results_);
  if (!table) reportUnreadableObject(objectPath_, "Its frames did not come back from the process reading them");
  return table;
}

}  // namespace locmap
