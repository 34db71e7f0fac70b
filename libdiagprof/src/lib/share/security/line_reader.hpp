// Reads the user and rule files a line at a time into a fixed buffer of 1023
// characters. A line that does not fit, or that holds a NUL byte, is not
// whole: its readers treat it as an error, or skip the rest of a comment, so
// the tail of a long line is never taken for a line of its own.
#pragma once

#include <stdio.h>

namespace qvprof {

class LineReader {
 public:
  static constexpr unsigned long MAX_LINE_LENGTH = 1023;

  explicit LineReader(FILE* file) : _file(file) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Reads the next line, or its first 1023 characters; false at end of file.
  bool next();
  // The line without its newline, cut at a NUL byte; writable for tokenizers.
  char* text() { return _text; }
  // Numbered from 1.
  int number() const { return _number; }
  bool has_newline() const { return _newline; }
  // Ended by a newline or the end of the file, no longer than the buffer and
  // free of NUL bytes.
  bool is_whole() const { return _whole; }
  // Drops what is left of a line that did not fit.
  void skip_rest();

 private:
  FILE* _file;
  char _text[MAX_LINE_LENGTH + 1] = {};
  int _number = 0;
  bool _newline = false;
  bool _whole = true;
  bool _at_end = false;
};

}  // namespace qvprof
