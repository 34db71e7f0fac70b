// Diagnostics of libscryvo: the trace verbosity and line prefix set by the host,
// and the first failures of the process recorded for later inspection.
#pragma once

#include "scryvo.hpp"

class SCRYVO_EXPORT ScryvoDiag {
 public:
  static constexpr int SLOTS = 10;
  static constexpr int PREFIX_SIZE = 30;

  static unsigned long _verbosity;  // trace lines of level L print when L <= _verbosity
  static char _prefix[PREFIX_SIZE];
  static int _prefix_len;  // printed width of the prefix
  static bool _triggered;  // set by the first recorded failure (slot 0)
  static int _index;       // further failures recorded, in slots 1.._index
  static unsigned long _line[SLOTS];
  static const char* _file[SLOTS];
  static int _pid[SLOTS];

  // Records a failure in the next free slot; lock-free, drops it when all are used.
  static void abend(unsigned long line, const char* file, int pid);
};
