// Converter from CSL text (bracketed string and hexadecimal value records with
// REPEAT clauses) into the binary layout of a monitoring buffer.
#pragma once

#include "scryvo.hpp"

class SCRYVO_EXPORT ScryvoCSL {
 public:
  static constexpr unsigned long MAX_RESERVE_MEMORY = 0x1400000;
  static constexpr char CSL_REPEAT_DELIMITER = ',';

  // Fills [shared_mem_addr, shared_mem_addr + max_size) from the CSL text read
  // from fd. On success stores the characters consumed in *count (when given).
  // On failure prints why, keeps what was written and returns false.
  static bool convert_csl_to_bin(char* shared_mem_addr, unsigned long max_size, int fd, const char* file_name,
                                 unsigned long* count);

  // Appends count copies of [start, end) at *out, never past limit.
  static bool repeat_block_copy(char* start, char* end, unsigned long count, char** out, char* limit);
};
