// The four fatal checks and the aborting latch they share.
#include "init.hpp"

#include <stdio.h>
#include <stdlib.h>

namespace qvprof {

bool aborting = false;

namespace {

// True for the first failure only: later ones, on any thread, must return
// quietly while the process goes down.
bool claim_abort() { return !__atomic_exchange_n(&aborting, true, __ATOMIC_SEQ_CST); }

}  // namespace

void assert_failed(const char* expression, const char* function, const char* file, int line) {
  if (!claim_abort()) return;
  fprintf(stderr, "qvprof: assert failed: %s %s:%d: %s\n", function, file, line, expression);
  abort();
}

void guarantee_failed(const char* expression, const char* function, const char* file, int line) {
  if (!claim_abort()) return;
  fprintf(stderr, "qvprof: guarantee failed: %s %s:%d: %s\n", function, file, line, expression);
  abort();
}

void hit_should_not_reach_here(const char* function, const char* file, int line) {
  if (!claim_abort()) return;
  fprintf(stderr, "qvprof: should not reach here: %s %s:%d\n", function, file, line);
  abort();
}

void hit_unimplemented(const char* function, const char* file, int line) {
  if (!claim_abort()) return;
  fprintf(stderr, "qvprof: unimplemented: %s %s:%d\n", function, file, line);
  abort();
}

}  // namespace qvprof
