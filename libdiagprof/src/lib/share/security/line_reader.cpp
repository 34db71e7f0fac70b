#include "line_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvprof {

namespace {

// Opens without waiting (a FIFO's open would block until a writer came) and
// keeps the file only when it is a regular one.
FILE* open_regular_file(const char* path) {
  if (path == nullptr) return nullptr;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) close(fd);
  return file;
}

}  // namespace

LineReader::LineReader(const char* path) : _file(open_regular_file(path)) {}

LineReader::~LineReader() {
  if (_file != nullptr) fclose(_file);
}

bool LineReader::next() {
  if (_at_end) return false;
  unsigned long length = 0;
  int c = EOF;
  _nul = false;
  while (length < MAX_LINE_LENGTH && (c = getc(_file)) != EOF && c != '\n') {
    _nul |= c == '\0';
    _text[length++] = static_cast<char>(c);
  }
  // A full buffer: the line fits when the newline (or the end) comes next.
  if (length == MAX_LINE_LENGTH && c != EOF && c != '\n') {
    c = getc(_file);
    if (c != EOF && c != '\n') ungetc(c, _file);
  }
  _newline = c == '\n';
  _at_end = c == EOF;
  _fits = _newline || _at_end;
  if (_at_end && length == 0) return false;
  _text[length] = '\0';
  _number++;
  return true;
}

bool LineReader::skip_rest() {
  if (_fits) return true;
  bool blank = true, comment = false;
  int c;
  while ((c = getc(_file)) != EOF && c != '\n') {
    comment |= blank && c == '#';
    blank &= comment || c == ' ' || c == '\t';
  }
  _at_end = c == EOF;
  _newline = c == '\n';
  _fits = true;
  return blank;
}

}  // namespace qvprof
