#include "line_reader.hpp"

namespace qvprof {

LineReader::LineReader(const char* path) : _file(path != nullptr ? fopen(path, "re") : nullptr) {}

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
