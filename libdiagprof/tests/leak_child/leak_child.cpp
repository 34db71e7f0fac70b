// A host process for the leak tracker run under the heap interposer: a
// workload whose functions leak known amounts through malloc, calloc, realloc
// and anonymous mappings at several call depths, then the tracker's view of
// it on standard output. Commands: workload, switches, fill, sampling.
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "os_posix.hpp"
#define LEAK_TEST_OWN_WALKER
#include "leak_test_support.hpp"

using qvprof::Leak;
using qvprof::LeakSite;

// Results of the workload stay reachable, so nothing is optimised away.
void* volatile sink[64];
// Loops repeat one call site instead of being unrolled into several.
volatile int three = 3;

#define KEEP_FRAME() asm volatile("" ::: "memory")

extern "C" {

// The blocks of the sampling run.
const int SAMPLED_BLOCKS = 40000;
__attribute__((noinline)) void* sampled_block() {
  void* block = malloc(64);
  KEEP_FRAME();
  return block;
}
__attribute__((noinline)) void* exact_block() {
  void* block = malloc(48);
  KEEP_FRAME();
  return block;
}

__attribute__((noinline)) void leak_depth1() {
  sink[0] = malloc(100);
  KEEP_FRAME();
}

__attribute__((noinline)) void* leak_level3() {
  void* block = malloc(200);
  KEEP_FRAME();
  return block;
}
__attribute__((noinline)) void* leak_level2() {
  void* block = leak_level3();
  KEEP_FRAME();
  return block;
}
__attribute__((noinline)) void* leak_level1() {
  void* block = leak_level2();
  KEEP_FRAME();
  return block;
}

__attribute__((noinline)) void leak_calloc() {
  sink[1] = calloc(4, 25);
  KEEP_FRAME();
}

__attribute__((noinline)) void* realloc_to_nothing() {
  void* block = malloc(40);
  KEEP_FRAME();
  return block;
}

__attribute__((noinline)) void* leak_realloc_origin() {
  void* block = malloc(10);
  KEEP_FRAME();
  return block;
}
__attribute__((noinline)) void* leak_realloc_grow(void* block) {
  void* grown = realloc(block, 5000);
  KEEP_FRAME();
  return grown;
}

// 4 MiB at a 2 MiB boundary, inside a reservation the interposer never saw.
__attribute__((noinline)) void* leak_map_large() {
  const unsigned long large = 2ul << 20;
  char* reserved = reinterpret_cast<char*>(
      syscall(SYS_mmap, nullptr, 3 * large, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<unsigned long>(reserved) + large - 1) & ~(large - 1));
  void* mapping = mmap(aligned, 2 * large, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  KEEP_FRAME();
  return mapping;
}

__attribute__((noinline)) void* leak_map_small() {
  void* mapping = mmap(nullptr, 6000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  KEEP_FRAME();
  return mapping;
}

__attribute__((noinline)) void* map_and_keep_briefly() {
  void* mapping = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  KEEP_FRAME();
  return mapping;
}

__attribute__((noinline)) void leak_posix_memalign() {
  void* block = nullptr;
  if (posix_memalign(&block, 64, 256) == 0) sink[7] = block;
  KEEP_FRAME();
}

__attribute__((noinline)) void leak_aligned_alloc() {
  sink[8] = aligned_alloc(64, 128);
  KEEP_FRAME();
}

__attribute__((noinline)) void leak_memalign() {
  sink[9] = memalign(64, 64);
  KEEP_FRAME();
}

__attribute__((noinline)) void leak_valloc() {
  sink[10] = valloc(100);
  KEEP_FRAME();
}

__attribute__((noinline)) void leak_pvalloc() {
  sink[11] = pvalloc(100);
  KEEP_FRAME();
}

__attribute__((noinline)) void* aligned_and_freed() {
  void* block = aligned_alloc(32, 32);
  KEEP_FRAME();
  return block;
}

__attribute__((noinline)) void* leak_in_thread(void*) {
  sink[2] = malloc(64);
  KEEP_FRAME();
  return nullptr;
}

}  // extern "C"

// Not exported: only the program's full symbol table names it.
static __attribute__((noinline)) void leak_static_block() {
  sink[13] = malloc(77);
  KEEP_FRAME();
}

namespace {

// The host's walker, or (for "fill") one that makes up a new stack per call.
HostStackWalker host_walker;
std::atomic<unsigned long> made_up{0};
bool make_up_stacks = false;

int make_up_stack(long, long, long, int count, void** frames) {
  frames[0] = reinterpret_cast<void*>((made_up.fetch_add(1) + 1) << 3);
  if (count > 1) frames[1] = nullptr;
  return 1;
}

const char* name_of(unsigned long frame, char* buffer) {
  return qvprof::OS::dladdr(reinterpret_cast<void*>(frame), buffer, 128) ? buffer : "?";
}

// One line per site in use: type, the four counts, and its frames by name.
void print_sites(const Leak* table) {
  for (unsigned long i = 0; i < Leak::SITE_SLOTS; i++) {
    const LeakSite* site = table->site_at(i);
    if (site == nullptr) continue;
    LeakSite counted = table->figures(site);
    printf("site %s %lu %lu %lu %lu", Leak::type_to_name(static_cast<int>(site->state)), counted.alloc_count,
           counted.alloc_bytes, counted.dealloc_count, counted.dealloc_bytes);
    char name[128];
    for (int f = 0; f < qvprof::RPC_CNT && site->frames[f] != 0; f++) printf(" %s", name_of(site->frames[f], name));
    printf("\n");
  }
  for (int type = Leak::TYPE_MALLOC; type <= Leak::TYPE_MMAP_4K; type++)
    printf("misses %s %lu\n", Leak::type_to_name(type), table->dealloc_misses(type));
}

unsigned long sites_in_use() {
  unsigned long n = 0;
  for (unsigned long i = 0; i < Leak::SITE_SLOTS; i++) n += Leak::_leak->site_at(i) != nullptr;
  return n;
}

// Enabling twice keeps the data; reset empties the table and keeps tracking
// on; disabling stops recording.
void run_switches() {
  void* before = malloc(16);
  printf("start\n");
  fflush(stdout);
  Leak::set_enabled(true);
  leak_depth1();
  free(malloc(16));
  free(before);  // never tracked: a miss
  unsigned long first = sites_in_use();
  Leak::set_enabled(true);
  printf("again %d %lu %lu\n", Leak::_enabled, sites_in_use() == first ? 1ul : 0ul,
         Leak::_leak->dealloc_misses(Leak::TYPE_MALLOC));
  Leak::reset();
  printf("reset %d %lu %lu %lu\n", Leak::_enabled, sites_in_use(), Leak::_leak->site_count(),
         Leak::_leak->dealloc_misses(Leak::TYPE_MALLOC));
  leak_depth1();
  printf("after-reset %lu\n", sites_in_use());
  Leak::set_enabled(false);
  leak_depth1();
  printf("disabled %d %lu\n", Leak::_enabled, sites_in_use());
}

// Every allocation makes up a new stack until the site table is full.
void run_fill() {
  printf("start\n");
  fflush(stdout);
  Leak::set_rpc_cnt(1);
  make_up_stacks = true;
  Leak::set_enabled(true);
  unsigned long allocations = 0;
  while (!Leak::_fstopped && allocations < 2 * Leak::SITE_SLOTS) {
    free(malloc(8));
    allocations++;
  }
  unsigned long walks = made_up.load();
  free(malloc(8));
  printf("fill %d %d %lu %lu %lu\n", Leak::_fstopped, Leak::_enabled, Leak::_leak->site_count(), made_up.load() - walks,
         allocations);
  leak_test::TextResponse xml;
  Leak::_leak->sites_to_xml(&xml, Leak::TYPE_ALL, 0, 0, 1, 1);
  printf("report %d\n", xml.body.find("<count>1048573</count>") != std::string::npos);
  Leak::set_enabled(true);
  printf("enabled-again %d %d %lu\n", Leak::_enabled, Leak::_fstopped, Leak::_leak->site_count());
  Leak::set_enabled(false);
}

// Sampling through the interposer, then exact tracking again: half of many
// small blocks are freed while sampled, then a few blocks are tracked
// exactly, so that a countdown or filter left over from sampling shows.
void run_sampling() {
  printf("start\n");
  fflush(stdout);
  Leak::set_sample_bytes(4096);
  Leak::set_enabled(true);
  static void* kept[SAMPLED_BLOCKS / 2];
  for (int i = 0; i < SAMPLED_BLOCKS; i++) {
    void* block = sampled_block();
    if (i % 2 == 0)
      kept[i / 2] = block;
    else
      free(block);
  }
  print_sites(Leak::_leak);
  Leak::set_sample_bytes(0);
  printf("exact %lu\n", Leak::sample_bytes());
  for (int i = 0; i < 100; i++) {
    void* block = exact_block();
    if (i % 4 != 0) free(block);
  }
  print_sites(Leak::_leak);
  Leak::set_enabled(false);
  for (void* block : kept) free(block);
}

}  // namespace

extern "C" __attribute__((noinline)) void run_workload() {
  void* before = malloc(48);  // allocated while tracking is off
  printf("start\n");
  fflush(stdout);
  Leak::set_enabled(true);
  printf("enabled %d\n", Leak::_enabled);
  for (int i = 0; i < three; i++) leak_depth1();
  void* level[3] = {};
  for (int i = 0; i < three; i++) level[i] = leak_level1();
  free(level[1]);
  for (int i = 0; i < three - 1; i++) leak_calloc();
  sink[3] = leak_realloc_grow(leak_realloc_origin());
  char* large = static_cast<char*>(leak_map_large());
  munmap(large + (2ul << 20) - 4096, 4096);  // part of a large page: a small-page miss
  sink[4] = leak_map_small();
  munmap(map_and_keep_briefly(), 3 * 4096);
  leak_posix_memalign();
  leak_aligned_alloc();
  leak_memalign();
  leak_valloc();
  leak_pvalloc();
  free(aligned_and_freed());
  void* emptied = realloc_to_nothing();
  sink[12] = realloc(emptied, 0);  // frees the block and answers null
  leak_static_block();
  free(before);  // never tracked: a heap miss
  pthread_t thread;
  pthread_create(&thread, nullptr, leak_in_thread, nullptr);
  pthread_join(thread, nullptr);
  sink[5] = level[0];
  sink[6] = level[2];
  print_sites(Leak::_leak);
  leak_test::TextResponse text("/leak/sites.txt?type=malloc");
  Leak::_leak->sites_to_txt(&text, Leak::TYPE_MALLOC, 0, 0);
  printf("text-report\n%s", text.body.c_str());
  leak_test::TextResponse folded("/leak/sites.folded");
  Leak::_leak->sites_to_folded(&folded, Leak::TYPE_MALLOC, 0, 0);
  printf("folded-report\n%s", folded.body.c_str());
  leak_test::TextResponse xml("/leak/sites");
  Leak::_leak->sites_to_xml(&xml, Leak::TYPE_MALLOC, 0, 0, 1, 1000);
  printf("xml-report\n%s", xml.body.c_str());
}

extern "C" HostStackWalker get_backtrace_callback() { return make_up_stacks ? make_up_stack : host_walker; }

int main(int argc, char** argv) {
  auto next = reinterpret_cast<HostStackWalker (*)()>(dlsym(RTLD_NEXT, "get_backtrace_callback"));
  host_walker = next != nullptr ? next() : nullptr;
  const char* command = argc > 1 ? argv[1] : "";
  if (strcmp(command, "workload") == 0)
    run_workload();
  else if (strcmp(command, "switches") == 0)
    run_switches();
  else if (strcmp(command, "fill") == 0)
    run_fill();
  else if (strcmp(command, "sampling") == 0)
    run_sampling();
  else
    return 2;
  return 0;
}
