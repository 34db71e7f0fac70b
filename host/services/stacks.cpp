// Thread stacks handed out from one reserved region, and the thread start
// routine that runs a library thread on such a stack.
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>

#include "host.hpp"
#include "host_services.hpp"
#include "walk_bounds.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ASAN 1
#endif
#endif
#ifdef HOST_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace host {
namespace {

constexpr size_t WORD_BITS = 64;
constexpr size_t REGION_SIZE = STACK_SLOT_SIZE * STACK_SLOT_COUNT;

char* region = nullptr;
pthread_once_t region_once = PTHREAD_ONCE_INIT;
std::atomic<uint64_t> slot_used[STACK_SLOT_COUNT / WORD_BITS];
std::atomic<size_t> slots_in_use{0};

// The whole region is reserved inaccessible once; slots are opened on demand.
void reserve_region() {
  void* base = mmap(nullptr, REGION_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base != MAP_FAILED) region = static_cast<char*>(base);
}

long claim_slot() {
  for (size_t word = 0; word < STACK_SLOT_COUNT / WORD_BITS; word++) {
    uint64_t used = slot_used[word].load(std::memory_order_relaxed);
    while (used != ~0ULL) {
      int bit = __builtin_ctzll(~used);
      uint64_t mask = 1ULL << bit;
      used = slot_used[word].fetch_or(mask, std::memory_order_acquire);
      if (!(used & mask)) {
        slots_in_use.fetch_add(1, std::memory_order_relaxed);
        return static_cast<long>(word * WORD_BITS + bit);
      }
    }
  }
  return -1;
}

void free_slot(size_t slot) {
  const uint64_t mask = 1ULL << (slot % WORD_BITS);
  // A stack given back twice is counted once.
  if (slot_used[slot / WORD_BITS].fetch_and(~mask, std::memory_order_release) & mask)
    slots_in_use.fetch_sub(1, std::memory_order_release);
}

// The start block as the library fills it.
struct StartBlock {
  void* (*entry)(void*);
  void* argument;
  void* stack;
};

// What runs on the new stack, and what the sanitizer needs to switch back.
struct StackCall {
  StartBlock start;
  const void* old_bottom = nullptr;
  size_t old_size = 0;
};

void run_on_new_stack(void* context) {
  StackCall* call = static_cast<StackCall*>(context);
#ifdef HOST_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &call->old_bottom, &call->old_size);
#endif
  call->start.entry(call->start.argument);
#ifdef HOST_ASAN
  // This stack's context ends here: no fake stack to keep.
  __sanitizer_start_switch_fiber(nullptr, call->old_bottom, call->old_size);
#endif
}

}  // namespace
}  // namespace host

// Calls function(argument) with the stack pointer at `top` (16-byte aligned)
// and returns on the caller's stack. The frame keeps %rbp on the old stack,
// so unwinders find their way back through it.
extern "C" void host_call_on_stack(void (*function)(void*), void* argument, void* top);
asm(R"(
    .text
    .p2align 4
    .hidden host_call_on_stack
    .type host_call_on_stack, @function
host_call_on_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    movq %rdx, %rsp
    movq %rdi, %rax
    movq %rsi, %rdi
    callq *%rax
    movq %rbp, %rsp
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size host_call_on_stack, .-host_call_on_stack
)");

extern "C" void* thread_stack_create() {
  using namespace host;
  pthread_once(&region_once, reserve_region);
  if (region == nullptr) return nullptr;
  long slot = claim_slot();
  if (slot < 0) return nullptr;
  char* base = region + slot * STACK_SLOT_SIZE;
  if (mprotect(base + STACK_GUARD_SIZE, STACK_SLOT_SIZE - STACK_GUARD_SIZE, PROT_READ | PROT_WRITE) != 0) {
    free_slot(slot);
    return nullptr;
  }
  return base;
}

extern "C" bool is_in_thread_stack_region(intptr_t address) {
  using namespace host;
  uintptr_t base = reinterpret_cast<uintptr_t>(region);
  uintptr_t at = static_cast<uintptr_t>(address);
  return region != nullptr && at >= base && at < base + REGION_SIZE;
}

void host::thread_stack_release(void* stack) {
  if (!is_in_thread_stack_region(reinterpret_cast<intptr_t>(stack))) return;
  char* base = static_cast<char*>(stack);
#ifdef HOST_ASAN
  __asan_unpoison_memory_region(base + STACK_GUARD_SIZE, STACK_SLOT_SIZE - STACK_GUARD_SIZE);
#endif
  madvise(base, STACK_SLOT_SIZE, MADV_DONTNEED);
  mprotect(base, STACK_SLOT_SIZE, PROT_NONE);
  free_slot((base - region) / STACK_SLOT_SIZE);
}

size_t host::thread_stacks_in_use() { return slots_in_use.load(std::memory_order_acquire); }

extern "C" void* preRun(void* block) {
  using namespace host;
  StackCall call;
  call.start = *static_cast<StartBlock*>(block);
  free(block);
  char* stack = static_cast<char*>(call.start.stack);
  if (!is_in_thread_stack_region(reinterpret_cast<intptr_t>(stack))) {
    call.start.entry(call.start.argument);  // not one of ours: run where we are
    return nullptr;
  }
  char* low = stack + STACK_GUARD_SIZE;
  char* top = stack + STACK_SLOT_SIZE;
  set_walk_bounds(reinterpret_cast<uintptr_t>(low), reinterpret_cast<uintptr_t>(top));
#ifdef HOST_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, low, top - low);
#endif
  host_call_on_stack(run_on_new_stack, &call, top);
#ifdef HOST_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  set_walk_bounds(0, 0);
  thread_stack_release(stack);
  return nullptr;
}
