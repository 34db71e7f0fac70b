// Names of the performance-counter events, by event code.
#include "util.hpp"

namespace qvprof {

namespace {

// Pairs a performance-counter event code with its display name.
struct EventName {
  int code;
  const char* name;
};

// The codes rise with gaps between them. The lookup scans every entry and does not rely on that
// order.
const EventName EVENT_NAMES[] = {
    {0, "cycles"},
    {1, "instructions"},
    {8, "loads executed"},
    {9, "load misses in L1 D$"},
    {10, "load misses in L2"},
    {11, "stores executed"},
    {12, "store misses in L1 D$"},
    {13, "store S to M upgrades in L2"},
    {14, "store misses or upgrades in L2"},
    {15, "spill/fill misses in L1 D$"},
    {16, "L1 D$ writebacks"},
    {17, "L1 D$ copyback"},
    {18, "L1 D$ invalidate"},
    {19, "fetch misses in L1 I$"},
    {20, "fetch misses in L2"},
    {21, "invalidate/copyback from L2 addr in L1 from L2 writeback"},
    {22, "invalidate/copyback from L2 addr in L1 not from L2 writeback"},
    {32, "cycles waiting for valid instruction from I$ miss"},
    {33, "cycles waiting for valid instruction not from I$ miss"},
    {34, "cycles waiting for load miss GPR dependency"},
    {35, "cycles waiting for other (non load miss) GPR dependency"},
    {36, "cycles waiting for RStack spill"},
    {37, "cycles waiting for RStack fill"},
    {38, "cycles waiting for LSU busy"},
    {39, "cycles waiting for EXU busy"},
    {40, "cycles waiting for other decode stalls"},
    {48, "LSU replay due to access to allocated addr"},
    {49, "LSU replay due to outstanding load miss"},
    {50, "LSU replay due to outstanding store miss"},
    {51, "other LSU replay"},
    {52, "non-LSU replay"},
    {53, "conditional branch mispredict"},
    {54, "conditional branch executed"},
};

}  // namespace

// A linear search over the table. A code that is not listed returns null, so callers must check
// for null before printing the name.
const char* CPU::perfcnt_event_name(int code) {
  for (const EventName& event : EVENT_NAMES)
    if (event.code == code) return event.name;
  return nullptr;
}

}  // namespace qvprof
