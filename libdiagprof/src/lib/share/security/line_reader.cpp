#include "line_reader.hpp"

#include <string.h>

namespace qvprof {

bool LineReader::next() {
  if (_at_end) return false;
  unsigned long length = 0;
  bool nul = false;
  int c = EOF;
  _newline = false;
  while (length < MAX_LINE_LENGTH && (c = getc(_file)) != EOF && c != '\n') {
    nul |= c == '\0';
    _text[length++] = static_cast<char>(c);
  }
  // A full buffer: the line fits when the newline (or the end) comes next.
  if (length == MAX_LINE_LENGTH && c != EOF && c != '\n') {
    c = getc(_file);
    if (c != EOF && c != '\n') ungetc(c, _file);
  }
  _newline = c == '\n';
  bool full_line = _newline || c == EOF;
  _at_end = c == EOF;
  if (_at_end && length == 0 && !nul) return false;
  _text[length] = '\0';
  _whole = full_line && !nul;
  _number++;
  return true;
}

void LineReader::skip_rest() {
  if (_newline || _at_end) return;
  int c;
  while ((c = getc(_file)) != EOF && c != '\n') {
  }
  _at_end = c == EOF;
  _newline = c == '\n';
}

}  // namespace qvprof
