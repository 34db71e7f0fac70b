// Reads the user and rule files a line at a time into a fixed buffer of 1023
// characters. A longer line is not split into lines of its own: its readers
// check what is left of it (skip_rest), so the tail of a long comment can
// never be taken for a statement or an account.
#pragma once

#include <stdio.h>

namespace qvprof {

class LineReader {
 public:
  static constexpr unsigned long MAX_LINE_LENGTH = 1023;

  // Opens the file for reading when it is a regular file; see is_open().
  explicit LineReader(const char* path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool is_open() const { return _file != nullptr; }
  // Reads the next line, or its first 1023 characters; false at end of file.
  bool next();
  // The line without its newline, cut at a NUL byte; writable for tokenizers.
  char* text() { return _text; }
  // Numbered from 1.
  int number() const { return _number; }
  bool has_newline() const { return _newline; }
  bool has_nul() const { return _nul; }
  // The whole line is in text(): it fitted and holds no NUL byte.
  bool is_whole() const { return _fits && !_nul; }
  // Drops what is left of a line that did not fit; true when that was only
  // blanks, possibly followed by a '#' comment (or nothing at all).
  bool skip_rest();

 private:
  FILE* _file;
  char _text[MAX_LINE_LENGTH + 1] = {};
  int _number = 0;
  bool _newline = false;
  bool _nul = false;
  bool _fits = true;
  bool _at_end = false;
};

}  // namespace qvprof
