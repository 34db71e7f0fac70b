// Streams over real descriptors: sockets whose peer went away or stopped
// reading, pipes that end mid-line, and buffered output that must flush,
// grow or cut without losing the order of bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "io/stream.hpp"
#include "io_test_support.hpp"

using namespace qvprof;
using namespace qvprof_test;

namespace {

// fcntl(F_GETFD) fails with EBADF once a descriptor is closed, so this tells whether a stream
// closed the descriptor it wrapped or left it open.
bool is_open_descriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Fills the socket's send buffer until it would block; returns the bytes sent.
size_t fill_socket(int fd) {
  // Without O_NONBLOCK the send below would block forever once the buffer is full, because no one
  // reads the peer; with it, send fails with EAGAIN and the loop ends. The descriptor stays
  // non-blocking afterwards, and the tests that call this rely on that.
  set_non_blocking(fd);
  std::string chunk(4096, 'f');
  size_t total = 0;
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; any n <= 0,
    // EINTR included, ends the fill with what was sent so far.
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

// A pipe whose read end feeds an FdStream; the bytes are written up front
// and the write end closed, so the stream then sees end of input.
class PipeInput {
 public:
  // The bytes are written before anyone reads, so they must fit in the pipe's buffer or write_all
  // blocks here; the 3002-byte long line is the largest input used.
  explicit PipeInput(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_TRUE(write_all(fds[1], bytes));
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  ~PipeInput() {
    if (read_fd_ >= 0) ::close(read_fd_);
  }
  int fd() const { return read_fd_; }

 private:
  int read_fd_;
};

BufferedStream* buffered(int fd, unsigned long in, unsigned long out, unsigned long out_max) {
  auto* stream = new BufferedStream(new FdStream(fd), in, out, out_max);
  // alloc() reports success as false, so a failed allocation fails the test here rather than later
  // inside a read or write.
  EXPECT_FALSE(stream->alloc());
  return stream;
}

}  // namespace

// ---------------------------------------------------------------------------
// FdStream

TEST(FdStream, WriteToPeerThatClosedFailsWithoutSignalAndKeepsDescriptor) {
  start_runtime();
  SocketPair pair;
  // With the peer gone the write fails, yet the stream stays open and keeps its descriptor, unlike
  // the error cases below that close it.
  pair.close_far();
  FdStream stream(pair.near());
  EXPECT_EQ(stream.write("hello", 5), -1);
  EXPECT_FALSE(stream.is_closed());
  EXPECT_TRUE(is_open_descriptor(pair.near()));
  EXPECT_EQ(stream.close(), 0);
  // The stream has already closed the descriptor; releasing it keeps SocketPair from closing the
  // same number again, which by then may name another file.
  pair.release_near();
}

TEST(FdStream, FullNonBlockingSocketWaitsUntilThePeerReads) {
  start_runtime();
  SocketPair pair;
  // fill_socket leaves the near end non-blocking, so the stream's write meets EAGAIN and has to
  // wait for room.
  size_t filled = fill_socket(pair.near());
  ASSERT_GT(filled, 0u);
  std::string message(1000, 'm');
  // The peer starts reading only after the write has met a full buffer.
  std::thread peer([&] {
    // Sleeping first makes the 1000-byte write hit the full buffer before any space opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string got = read_all(pair.far());
    EXPECT_EQ(got.size(), filled + message.size());
    EXPECT_EQ(got.substr(filled), message);
  });
  FdStream stream(pair.release_near());
  EXPECT_EQ(stream.write(message.data(), message.size()), 1000);
  // Closing the stream is what lets read_all on the peer see end of input; without it peer.join()
  // would never return.
  EXPECT_EQ(stream.close(), 0);
  peer.join();
}

TEST(FdStream, PollTimeoutAfterWouldBlockClosesTheDescriptor) {
  start_runtime();
  SocketPair pair;
  fill_socket(pair.near());
  FdStream stream(pair.release_near());
  // No one ever reads the peer, so the wait after EAGAIN runs out and the stream closes itself;
  // this test takes the whole timeout.
  EXPECT_EQ(stream.write("x", 1), -1);  // waits out the 30 s poll
  EXPECT_TRUE(stream.is_closed());
}

TEST(FdStream, UnexpectedErrorsGiveUpAndClose) {
  start_runtime();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdStream stream(fds[1]);  // send() on a pipe fails with ENOTSOCK every time
  EXPECT_EQ(stream.write("x", 1), -1);
  EXPECT_TRUE(stream.is_closed());
  // The stream closed the write end itself, so only the read end is left for the test to close.
  EXPECT_FALSE(is_open_descriptor(fds[1]));
  ::close(fds[0]);
}

TEST(FdStream, CloseReportsDescriptorsAlreadyGone) {
  start_runtime();
  SocketPair pair;
  FdStream stream(pair.release_near());
  EXPECT_EQ(stream.close(), 0);
  EXPECT_EQ(stream.close(), -1);

  // The pair still owns the far end and closes it behind the stream's back; the stream's close
  // then fails but still counts as closed.
  FdStream behind_its_back(pair.far());
  pair.close_far();
  EXPECT_EQ(behind_its_back.close(), -1);  // EBADF
  EXPECT_TRUE(behind_its_back.is_closed());
}

TEST(FdStream, ReadsWhatThePeerSentThenEndOfInput) {
  SocketPair pair;
  ASSERT_TRUE(write_all(pair.far(), "abc"));
  pair.close_far();
  FdStream stream(pair.near());
  char buf[8];
  EXPECT_EQ(stream.read(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // A second read after the peer's close returns 0, not -1: end of input is not an error for
  // FdStream.
  EXPECT_EQ(stream.read(buf, sizeof buf), 0);
}

// ---------------------------------------------------------------------------
// BufferedStream input

struct LineCase {
  const char* name;
  std::string input;
  // The length passed to readline, the most bytes it may store.
  unsigned long len;
  // What readline returns: the line's length, -1 when no LF ends the line, or len + 1 when the
  // line did not fit.
  long result;
  std::string stored;  // bytes expected at the front of the buffer
  // Whether a '\0' follows the stored bytes.
  bool terminated;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReadlineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReadlineTest, ReadsOneLine) {
  const LineCase& c = GetParam();
  PipeInput input(c.input);
  BufferedStream* stream = buffered(input.fd(), 1024, 64, 64);
  // One byte past len and every byte not written stay '#', so the checks below catch writes past
  // the line or past len.
  std::string buf(c.len + 1, '#');
  EXPECT_EQ(stream->readline(&buf[0], c.len), c.result);
  if (c.result >= 0) {
    EXPECT_EQ(buf.substr(0, c.stored.size()), c.stored);
    if (c.stored.size() < c.len) {
      EXPECT_EQ(buf[c.stored.size()], c.terminated ? '\0' : '#');
    } else {
      // For LongerThanLen, "abcdef\r\n" with len 4 stores "abcd", returns 5 and leaves buf[4] as
      // '#': no terminator fits.
      EXPECT_EQ(buf[c.len], '#') << "nothing written past len";
    }
  }
  delete stream;
}

const std::string kLongLine(3000, 'x');

// LongerThanInputRing sends 3000 bytes through a 1024-byte input ring, so readline has to refill
// it while one line is still unfinished.
INSTANTIATE_TEST_SUITE_P(Lines, ReadlineTest,
                         testing::Values(LineCase{"CrLf", "abc\r\n", 16, 3, "abc", true},
                                         LineCase{"BareLf", "abc\nrest", 16, 3, "abc", true},
                                         LineCase{"CrWithoutLf", "abc\rx\n", 16, -1, "", false},
                                         LineCase{"CrAtEndOfInput", "abc\r", 16, -1, "", false},
                                         LineCase{"EndOfInputBeforeLf", "abc", 16, -1, "", false},
                                         LineCase{"EmptyLine", "\r\n", 16, 0, "", true},
                                         LineCase{"ExactlyLen", "abcd\r\n", 4, 4, "abcd", false},
                                         LineCase{"LongerThanLen", "abcdef\r\n", 4, 5, "abcd", false},
                                         LineCase{"HighBytes", "\xff\x80\r\n", 16, 2, "\xff\x80", true},
                                         LineCase{"LongerThanInputRing", kLongLine + "\r\n", 4096, 3000, kLongLine,
                                                  true}),
                         [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(BufferedStream, HighBytesReadAsValuesAbove127) {
  PipeInput input(std::string("\x80\xff\x41", 3) + "tail");
  BufferedStream* stream = buffered(input.fd(), 16, 16, 16);
  // readc returns the byte as an unsigned value, so 0xff comes back as 255 and stays distinct from
  // the -1 of end of input.
  EXPECT_EQ(stream->readc(), 128);
  EXPECT_EQ(stream->readc(), 255);
  EXPECT_EQ(stream->readc(), 'A');
  char body[4];
  EXPECT_EQ(stream->read(body, 4), 4);
  // Only "tail" was left, so a further read finds end of input, returns -1 and sets END_OF_INPUT.
  EXPECT_EQ(stream->read(body, 1), -1);
  EXPECT_NE(stream->flags() & BufferedStream::END_OF_INPUT, 0u);
  delete stream;
}

TEST(BufferedStream, CopiedInBytesComeFirstAndTakeOnlyFreeSpace) {
  PipeInput input("from the pipe\n");
  BufferedStream* stream = buffered(input.fd(), 8, 16, 16);
  // The input ring holds 8 bytes, so "89" is dropped; readline then returns 8 copied bytes plus
  // the 13 from the pipe, 21 in all.
  EXPECT_EQ(stream->copy_in("0123456789", 10), 8);
  char line[64];
  EXPECT_EQ(stream->readline(line, sizeof line), 21);
  EXPECT_STREQ(line, "01234567from the pipe");
  delete stream;
}

// ---------------------------------------------------------------------------
// BufferedStream output

TEST(BufferedStream, BlockingWritesFlushAFullRingInOrder) {
  SocketPair pair;
  BufferedStream* stream = buffered(pair.release_near(), 16, 16, 256);
  std::string expected;
  // The 40 pieces total 10 * 3 + 30 * 4 = 150 bytes, far more than the 16-byte ring, so blocking
  // writes must flush repeatedly.
  for (int i = 0; i < 40; i++) {
    std::string piece = "<" + std::to_string(i) + ">";
    expected += piece;
    EXPECT_EQ(stream->write(piece.data(), piece.size()), static_cast<long>(piece.size()));
  }
  EXPECT_EQ(stream->output().capacity(), 16u);  // writes flush rather than grow
  std::string text(100, 't');
  expected += text + "|";
  EXPECT_EQ(stream->print("%s|", text.c_str()), 101);  // longer than the ring: it grows
  EXPECT_EQ(stream->flags() & BufferedStream::OUTPUT_CUT, 0u);
  EXPECT_EQ(stream->close(), 0);
  EXPECT_EQ(read_all(pair.far()), expected);
  delete stream;
}

TEST(BufferedStream, FlushSendsWrappedBytesInOrder) {
  SocketPair pair;
  BufferedStream* stream = buffered(pair.release_near(), 16, 16, 16);
  EXPECT_EQ(stream->write("0123456789", 10), 10);
  // Sending "0123" moves head to 4 and leaves 6 bytes held; the next 10 fill storage slots 10 to
  // 15, then 0 to 3.
  EXPECT_EQ(stream->flush(4), 4);
  EXPECT_EQ(stream->write("abcdefghij", 10), 10);  // wraps past the end of storage
  EXPECT_EQ(stream->output().head(), 4u);
  // flush(-1) sends everything held: 6 + 10 = 16 bytes, taken in two pieces across the wrap.
  EXPECT_EQ(stream->flush(-1), 16);
  EXPECT_EQ(stream->output().count(), 0u);
  EXPECT_EQ(stream->close(), 0);
  EXPECT_EQ(read_all(pair.far()), "0123456789abcdefghij");
  delete stream;
}

TEST(BufferedStream, NonBlockingOutputGrowsThenCutsAtTheMaximum) {
  SocketPair pair;
  BufferedStream* stream = buffered(pair.release_near(), 16, 16, 64);
  // Non-blocking output never waits on the peer; it grows the ring instead, up to out_max.
  stream->set_flags(BufferedStream::NON_BLOCKING);
  std::string forty(40, 'a');
  EXPECT_EQ(stream->write(forty.data(), 40), 40);
  EXPECT_EQ(stream->output().capacity(), 64u);
  EXPECT_EQ(stream->flags() & BufferedStream::OUTPUT_CUT, 0u);
  // Only 64 - 40 = 24 bytes fit under the maximum; the write reports 24 and flags the cut.
  EXPECT_EQ(stream->write(forty.data(), 40), 24);
  EXPECT_NE(stream->flags() & BufferedStream::OUTPUT_CUT, 0u);
  EXPECT_EQ(stream->output().count(), 64u);
  delete stream;
}

// A formatted text that meets a wrapped ring is still written whole once the
// ring may grow enough.
TEST(BufferedStream, NonBlockingPrintIntoWrappedRingGrowsWithoutCutting) {
  SocketPair pair;
  BufferedStream* stream = buffered(pair.release_near(), 16, 16, 64);
  EXPECT_EQ(stream->write("0123456789AB", 12), 12);
  // After this, head is 10 and 2 bytes are held; the next 10 bytes run to slot 15 and wrap to slot
  // 0, leaving only 4 bytes free.
  EXPECT_EQ(stream->flush(10), 10);
  EXPECT_EQ(stream->write("cdefghijkl", 10), 10);  // held bytes now wrap
  stream->set_flags(BufferedStream::NON_BLOCKING);
  // The 11 formatted bytes do not fit in the 4 free, so the ring grows; all 12 held bytes and the
  // new text must keep their order.
  EXPECT_EQ(stream->print("%s", "<formatted>"), 11);
  EXPECT_EQ(stream->flags() & BufferedStream::OUTPUT_CUT, 0u);
  EXPECT_EQ(stream->close(), 0);
  EXPECT_EQ(read_all(pair.far()), "0123456789ABcdefghijkl<formatted>");
  delete stream;
}

TEST(BufferedStream, NonBlockingPrintBeyondTheMaximumIsCutAndFlagged) {
  SocketPair pair;
  BufferedStream* stream = buffered(pair.release_near(), 16, 16, 32);
  stream->set_flags(BufferedStream::NON_BLOCKING);
  std::string text(100, 'p');
  // The return is the formatted length, not the bytes kept; only OUTPUT_CUT tells the caller that
  // text was dropped.
  EXPECT_EQ(stream->print("%s", text.c_str()), 100);  // the full length is reported
  EXPECT_NE(stream->flags() & BufferedStream::OUTPUT_CUT, 0u);
  EXPECT_EQ(stream->output().count(), 15u);  // the space minus the terminator
  EXPECT_EQ(stream->close(), 0);
  EXPECT_EQ(read_all(pair.far()), std::string(15, 'p'));
  delete stream;
}

TEST(BufferedStream, CloseReportsAFailedFlush) {
  start_runtime();
  SocketPair pair;
  BufferedStream* stream = buffered(pair.release_near(), 16, 16, 16);
  pair.close_far();
  // The byte only enters the buffer, so the write succeeds even though the peer is gone.
  EXPECT_EQ(stream->write("x", 1), 1);
  // The failure shows up only when close flushes; close still closes the stream.
  EXPECT_EQ(stream->close(), -1);
  EXPECT_TRUE(stream->is_closed());
  delete stream;
}

TEST(BufferedStream, WithoutStorageReadsAndWritesFailInsteadOfSpinning) {
  SocketPair pair;
  BufferedStream stream(new FdStream(pair.release_near()), 16, 16, 16);  // alloc() never called
  // Without storage both calls fail at once rather than looping for space that never comes.
  EXPECT_EQ(stream.write("x", 1), -1);
  EXPECT_EQ(stream.readc(), -1);
  EXPECT_EQ(stream.close(), 0);
}

// ---------------------------------------------------------------------------
// FileStream and StdStream

TEST(FileStream, CountsItemsAndNeverClosesStandardStreams) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  FileStream stream(file);
  // FileStream returns item counts: one item of 4 bytes for write, and for print the 2 characters
  // of "42".
  EXPECT_EQ(stream.write("abcd", 4), 1);
  EXPECT_EQ(stream.print("%d", 42), 2);
  EXPECT_EQ(stream.flush(-1), 0);
  rewind(file);
  char buf[6];
  EXPECT_EQ(stream.read(buf, 6), 1);
  EXPECT_EQ(std::string(buf, 6), "abcd42");
  // At end of file no whole item is left, so read returns 0.
  EXPECT_EQ(stream.read(buf, 6), 0);
  EXPECT_EQ(stream.close(), 0);
  EXPECT_TRUE(stream.is_closed());
  EXPECT_EQ(stream.close(), -1);
  EXPECT_EQ(stream.flush(-1), -1);

  FileStream out(stdout);
  // Closing a FileStream over stdout reports success but leaves descriptor 1 open.
  EXPECT_EQ(out.close(), 0);
  EXPECT_TRUE(is_open_descriptor(1));
}

TEST(StdStream, ClosesOnlyOnce) {
  StdStream err(2);
  EXPECT_EQ(err.flush(-1), 0);
  EXPECT_EQ(err.close(), 0);
  EXPECT_TRUE(err.is_closed());
  EXPECT_EQ(err.close(), -1);
  // Once closed, flush fails too, but descriptor 2 is never closed.
  EXPECT_EQ(err.flush(-1), -1);
  EXPECT_TRUE(is_open_descriptor(2));
}
