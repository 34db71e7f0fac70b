// The native leak tracker: a fixed, lock-free table of allocation sites keyed
// by call stack and of live allocations keyed by address, fed by the hooks of
// the heap interposer and read by the leak report pages.
#pragma once

#include "init.hpp"
#include "io/http_response.hpp"

namespace qvprof QVPROF_API {

// Frames kept per site; 1 to 20.
extern int RPC_CNT;

// One allocation site: a kind of memory and the allocating call stack. In
// the table the alloc and dealloc counters stay 0: each thread counts them in
// a block of its own (see leak_threads.hpp), and `Leak::figures` gives a copy
// of the site with every thread's counts summed. Release counters, which only
// the host's rare `release` calls change, are counted on the site itself.
struct LeakSite {
  static constexpr int MAX_FRAMES = 20;

  unsigned long state;               // 0 free, 1 being filled, else the kind (4 to 6)
  unsigned long frames[MAX_FRAMES];  // innermost first; 0 ends the stack
  unsigned long alloc_count;
  unsigned long alloc_bytes;
  unsigned long dealloc_count;
  unsigned long dealloc_bytes;
  unsigned long release_count;
  unsigned long release_bytes;
  unsigned long number;  // order of claiming, from 0: the index of its counters

  // Filters and sort keys of the reports, by their numbers in the request.
  typedef bool (*Filter)(const LeakSite* site);
  typedef unsigned long (*SortKey)(const LeakSite* site);
  static Filter filt_by_id(int id);
  static SortKey cmp_by_id(int id);

  // Frames up to RPC_CNT and the first 0.
  int frames_in_use() const;

  // These write a copy with summed figures (`Leak::figures`).
  void to_xml(Response* response, long id) const;
  void to_txt(Response* response) const;
  // One folded-stack line: frames outermost first joined by ';', then the
  // bytes still live.
  void to_folded(Response* response) const;
};

// One site's figures as the reports see them (estimates in sampling mode).
struct LeakSiteView {
  unsigned long id;  // the site's number in the reports
  int type;          // Leak::TYPE_MALLOC, TYPE_MMAP_2M or TYPE_MMAP_4K
  int frame_count;
  const unsigned long* frames;  // innermost first
  unsigned long alloc_count, alloc_bytes, dealloc_count, dealloc_bytes, release_count, release_bytes;
};

// The demangled name of the function holding a code address, as the reports
// print it; false when the host cannot tell.
bool leak_frame_name(unsigned long address, char* buffer, int size);

// A site and its sort key, for sorting with qsort (larger key first).
struct LeakSiteRef {
  const LeakSite* site;
  unsigned long key;
  const unsigned long* counts;  // the site's summed alloc and dealloc counters
  static int cmp(const void* a, const void* b);
};

// One live allocation or page.
struct LeakRecord {
  unsigned long state;  // 0 never used, 1 being written, 2 being removed, 3 removed, else live kind
  unsigned long key;    // block address or page id; the top bits count frees already counted
                        // for an earlier block of the same address
  LeakSite* site;
  unsigned long size;
};

struct LeakThread;
struct LeakCachedSite;

// The address span of the heap interposer's loaded segments; written before
// the hooks are registered, read by every site lookup afterwards.
struct LeakCodeSpan {
  unsigned long low;
  unsigned long high;
};

// Internal steps of the hot path, called directly rather than through the
// library's symbol table.
#define QVPROF_INTERNAL __attribute__((visibility("hidden")))

extern LeakCodeSpan leak_interposer_code __attribute__((visibility("hidden")));

class Leak;
// The table while the hooks are registered in sampling mode, else null:
// read first by every hook entry, so that an allocation or free that is not
// sampled costs a countdown or a glance at the table and nothing else. Only
// ever a shortcut; the hooks check the switch as in exact mode.
extern Leak* leak_sampling_table __attribute__((visibility("hidden")));
// The table while the hooks are registered in exact mode and sites keep the
// usual depth, else null: the switch, the mode and the depth in one word,
// which the exact hooks read once after marking themselves running. It
// turns null with the switch, before a reset waits for the hooks in flight.
extern Leak* leak_exact_table __attribute__((visibility("hidden")));

class Leak {
 public:
  static constexpr int TYPE_MALLOC = 4;
  static constexpr int TYPE_MMAP_2M = 5;
  static constexpr int TYPE_MMAP_4K = 6;
  static constexpr int TYPE_ALL = 7;
  static constexpr int USUAL_DEPTH = 8;                    // RPC_CNT's default
  static constexpr unsigned long SITE_SLOTS = 1048573;     // largest prime below 2^20
  static constexpr unsigned long RECORD_SLOTS = 32452867;  // a prime
  static constexpr unsigned long HOME_SLOTS = 1ul << 21;   // where records start their search
  static constexpr unsigned long LARGE_PAGE = 2097152;
  static constexpr unsigned long SMALL_PAGE = 4096;
  // Live sampled heap records per group of addresses, so that a free can
  // tell at a glance that its block was not sampled.
  static constexpr unsigned long SAMPLED_GROUPS = 1ul << 16;
  static constexpr unsigned SAMPLED_SHIFT = 4;  // address bits below a group

  // Slot states beside the kinds.
  static constexpr unsigned long FREE = 0;
  static constexpr unsigned long BUSY = 1;
  static constexpr unsigned long REMOVING = 2;
  static constexpr unsigned long REMOVED = 3;

  // Switching tracking on and off; see the tracker source for the states.
  static void set_enabled(bool on);
  static void reset();
  static void force_stop();
  static void register_hooks();
  static void unregister_hooks();
  static bool set_rpc_cnt(int n);
  // Recomputes leak_exact_table after a change of switch, mode or depth.
  static void update_exact_table();
  // Whether libheaphook is loaded (looked for once more when it was not).
  static bool interposer_loaded();

  // Sampling: 0 records every allocation; N records on average one heap
  // allocation per N bytes allocated and scales the counts (pages are
  // always recorded). A change while recording starts a new table.
  static void set_sample_bytes(unsigned long bytes);
  static bool sampling() { return sample_bytes() != 0; }  // reports are estimates
  static unsigned long sample_bytes() { return __atomic_load_n(&_sample_bytes, __ATOMIC_RELAXED); }  // 0 when exact

  static int name_to_type(const char* name);
  static const char* type_to_name(int type);
  static unsigned long large_pg_to_id(unsigned long address) { return address >> 8; }
  static unsigned long small_pg_to_id(unsigned long address) { return address >> 7; }

  // What the hooks record.
  static void malloc(unsigned long size, void* pointer, long pc, long fp);
  static void free(void* pointer, long pc, long fp);
  // A free reported while the caller still holds the block, before it goes
  // back to the allocator, as the interposer's free hook is. Where no free
  // reported after the real one (`free`, as a realloc's) is marked on its
  // way for the address, nobody else can write the block's record, and it
  // is taken out without a claim.
  static void free_held(void* pointer);
  // The hot hooks of exact tracking; they take the steps above when theirs do not apply.
  // ABOVE: the interposer's frames between the hook and the program's call
  // (1 when the interposer calls the hook, 0 when it jumps to it).
  template <int ABOVE>
  static void exact_malloc(unsigned long size, void* pointer, long pc, long fp);
  static void exact_free_held(void* pointer);
  // A caller that reports a free only after the block went back marks the
  // address before it gives the block back and unmarks it once reported.
  static void mark_late_free(void* pointer) { __atomic_fetch_add(late_free_mark(pointer), 1, __ATOMIC_SEQ_CST); }
  static void unmark_late_free(void* pointer) { __atomic_fetch_sub(late_free_mark(pointer), 1, __ATOMIC_RELEASE); }
  // The marks, per group of addresses; they outlive every table.
  static constexpr unsigned long LATE_FREE_GROUPS = 1ul << 12;
  static constexpr unsigned LATE_FREE_SHIFT = 4;  // address bits below a group
  static unsigned int* late_free_mark(const void* pointer) {
    return &_late_frees[(reinterpret_cast<unsigned long>(pointer) >> LATE_FREE_SHIFT) & (LATE_FREE_GROUPS - 1)];
  }
  static void realloc(void* old, unsigned long size, void* result, long pc, long fp);
  static void mmap(unsigned long length, unsigned long address, long pc, long fp);
  static void munmap(unsigned long length, unsigned long address);
  static void mremap(unsigned long length, unsigned long old_address, unsigned long new_address, long pc, long fp);

  // The table, mapped once and cleared in place; null when it cannot be had.
  static Leak* create_table();
  // Empties the table and every thread's counters; hooks must be quiet.
  void clear();

  LeakSite* current_site(int type, long pc, long fp);
  // The site of a stack already walked (frames[0..RPC_CNT) ).
  LeakSite* find_site(int type, unsigned long* frames);
  // The record slot a search for the key starts at. Heap blocks start at
  // least 32 bytes apart: dropping those bits puts neighbouring blocks in
  // neighbouring records, so the records in use take no more memory than the
  // blocks and stay few cache lines and pages apart.
  // Homes lie in the first HOME_SLOTS records only, which bounds the part of
  // the table a long run makes resident however far apart its blocks lie;
  // each 32 MiB of addresses starts at its own offset there, so that thread
  // arenas (64 MiB apart) do not land on each other: the offsets of
  // successive regions step by the golden fraction of HOME_SLOTS.
  static unsigned long home_record(unsigned long key) {
    return ((key >> 5) + (key >> 25) * REGION_STEP) & (HOME_SLOTS - 1);
  }
  static constexpr unsigned long REGION_STEP = 1296127;  // odd, about 0.618 * HOME_SLOTS
  void alloc(int type, unsigned long key, LeakSite* site, unsigned long size);
  // False when no live record of the key was found (nothing counted).
  bool dealloc(int type, unsigned long key);
  void release(int type, unsigned long key);

  // False when no sampled block can start at this address: a glance at the
  // count of live samples near it, without the record table.
  bool maybe_sampled(unsigned long key) const {
    return __atomic_load_n(&_sampled[(key >> SAMPLED_SHIFT) & (SAMPLED_GROUPS - 1)], __ATOMIC_RELAXED) != 0;
  }
  // The counts maybe_sampled reads, for the interposer to read the same way.
  const unsigned int* sampled_groups() const { return _sampled; }

  // Reports over the live table; callers hold _lock.
  void sites_to_xml(Response* response, int type, int filter, int sort, int start, int stride);
  void sites_to_txt(Response* response, int type, int filter, int sort);
  void sites_to_folded(Response* response, int type, int filter, int sort);
  // Calls visit for every site of the type (TYPE_ALL for all) that passes
  // the filter (0 all, 1 still live, 2 never freed); false when there is no
  // table.
  static bool visit_sites(int type, int filter, void (*visit)(const LeakSiteView& site, void* context), void* context);

  const LeakSite* site_at(unsigned long index) const;
  // A copy of an in-use site with every thread's counts summed.
  LeakSite figures(const LeakSite* site) const;
  unsigned long site_count() const;
  unsigned long dealloc_misses(int type) const;
  unsigned long release_misses(int type) const;
  const LeakRecord* record_at(unsigned long index) const { return &_records[index]; }

  // Leading frames that lie in the heap interposer's own code; those are
  // left out of a site so that it starts at the program's allocating call.
  static int interposer_frames(const unsigned long* frames, int count);

  static Leak* _leak;
  static bool _enabled;
  static bool _fstopped;
  static Mutex _lock;
  static unsigned long _sample_bytes;
  static unsigned int _late_frees[LATE_FREE_GROUPS];

 private:
  // The hot paths of a heap allocation and free for the calling thread's
  // block (which may be null), each compiled as one piece. `sampled` is the
  // mode, read once by the hook after it marked itself running (the mode
  // changes only while no hook runs) and passed down as a constant, so that
  // each mode's hook is compiled without the other's tests.
  QVPROF_INTERNAL void track_malloc(LeakThread* thread, unsigned long key, unsigned long size, long pc, long fp,
                                    bool sampled);
  QVPROF_INTERNAL bool track_free(LeakThread* thread, unsigned long key, bool held, bool sampled);
  QVPROF_INTERNAL LeakSite* walk_to_site(LeakThread* thread, int type, long pc, long fp);
  QVPROF_INTERNAL LeakSite* cached_site(LeakThread* thread, int type, unsigned long* frames, int count);
  // The thread's cache entry of the stack's site, filled on a miss; null
  // when the site table is full.
  QVPROF_INTERNAL const LeakCachedSite* cached_entry(LeakThread* thread, int type, unsigned long* frames, int count);
  QVPROF_INTERNAL void insert(LeakThread* thread, int type, unsigned long key, LeakSite* site, unsigned long size,
                              bool sampled);
  // `held`: the caller holds the block (see free_held).
  QVPROF_INTERNAL bool remove(LeakThread* thread, int type, unsigned long key, bool held, bool sampled);
  // Counts the free of a record no other hook can write any more on its
  // site and makes the slot reusable.
  QVPROF_INTERNAL void take_out(LeakThread* thread, LeakRecord* record, int type, unsigned long key, bool sampled);
  template <bool held>
  static void free_block(void* pointer);
  template <int ABOVE>
  QVPROF_INTERNAL void exact_track(LeakThread* thread, unsigned long key, unsigned long size, long pc, long fp);
  QVPROF_INTERNAL const LeakCachedSite* usual_entry(LeakThread* thread, unsigned long* frames);
  QVPROF_INTERNAL bool exact_untrack(LeakThread* thread, unsigned long key);
  QVPROF_INTERNAL void track_otherwise(LeakThread* thread, unsigned long key, unsigned long size, long pc, long fp);
  QVPROF_INTERNAL const LeakCachedSite* entry_otherwise(LeakThread* thread, unsigned long* frames);
  QVPROF_INTERNAL void insert_otherwise(LeakThread* thread, unsigned long key, LeakSite* site, unsigned long size);

  typedef void (LeakSite::*SiteWriter)(Response* response) const;
  void dump_sites(Response* response, int type, int filter, int sort, SiteWriter writer);
  // Linear probing from `slot` for the stack's site, claiming a free slot
  // for a new stack; null (and a force stop) when the table is full.
  QVPROF_INTERNAL LeakSite* probe_site(int type, const unsigned long* frames, int count, unsigned long slot);
  // Where a new record of the key goes: a reusable slot and its distance
  // from home, or a live record of the key, or nowhere (the table is full).
  struct Placement {
    LeakRecord* open;
    unsigned long open_state;
    unsigned long distance;
    LeakRecord* stale;
    unsigned long stale_word;
    bool full;
  };
  QVPROF_INTERNAL Placement place_record(int type, unsigned long key);
  // The live record of the key and its key word; null when there is none.
  QVPROF_INTERNAL LeakRecord* locate(int type, unsigned long key, unsigned long* word);
  // The live record of the key, moved to REMOVING; null when there is none.
  // A record seen live but taken over by another key before the claim is
  // given back and looked for again.
  QVPROF_INTERNAL LeakRecord* find_live(int type, unsigned long key);
  // A record slot claimed (BUSY) for a new block of the key: a reusable one,
  // or the live record of an earlier block at the same address whose free is
  // not recorded yet (adopted; `word` is then its key word). Null when the
  // table is full.
  struct Claim {
    LeakRecord* record;
    unsigned long word;
    bool adopted;
  };
  QVPROF_INTERNAL Claim claim_record(int type, unsigned long key);
  // Writes the new block into its claimed record and publishes it.
  QVPROF_INTERNAL void fill_record(LeakThread* thread, const Claim& claim, int type, unsigned long key, LeakSite* site,
                                   unsigned long size, bool sampled);
  // Whether any live page record covers this address (a mapping seen).
  QVPROF_INTERNAL bool mapped_here(unsigned long address);
  // Every thread's counts summed per site number; null when out of memory.
  unsigned long* sum_counts(unsigned long* sites) const;
  // Calls `each` with a summed copy and the id of every site of the type
  // that passes the filter; false when out of memory.
  typedef void (*SiteVisitor)(const LeakSite& site, long id, void* context);
  bool each_site(int type, int filter, SiteVisitor each, void* context);
  // Sites of the type that pass the filter, sorted; null when out of memory.
  LeakSiteRef* collect(int type, int filter, int sort, unsigned long* count, unsigned long min_room,
                       unsigned long totals[][6], unsigned long** sums);

  LeakSite _sites[SITE_SLOTS];
  LeakRecord _records[RECORD_SLOTS];
  unsigned long _site_count;
  unsigned long _dealloc_misses[3];
  unsigned long _release_misses[3];
  // Slot index + 1 of every site claimed, in claiming order: the reports
  // walk these instead of every slot.
  unsigned int _claimed[SITE_SLOTS];
  // The farthest any record ever sat from its home slot since the last
  // clear: searches for a key look no farther.
  unsigned long _max_displacement;
  unsigned int _sampled[SAMPLED_GROUPS];
};

}  // namespace QVPROF_API

// Entry points registered with the heap interposer.
extern "C" {
QVPROF_API void qvprof_leak_malloc(unsigned long size, void* result);
QVPROF_API void qvprof_leak_calloc(unsigned long count, unsigned long size, void* result);
QVPROF_API void qvprof_leak_realloc(void* old, unsigned long size, void* result);
QVPROF_API void qvprof_leak_free(void* pointer);
QVPROF_API void qvprof_leak_mmap(unsigned long length, void* const* address);
QVPROF_API void qvprof_leak_munmap(unsigned long length, void* address);
QVPROF_API void qvprof_leak_mremap(unsigned long length, void* old_address, void* new_address);
QVPROF_API void qvprof_leak_memalign();
QVPROF_API void qvprof_leak_valloc();
QVPROF_API void qvprof_leak_pvalloc();
QVPROF_API void qvprof_leak_icalloc();
QVPROF_API void qvprof_leak_icomalloc();
// The free hook of an interposer that marks the frees it reports late.
__attribute__((visibility("hidden"))) void qvprof_leak_free_held(void* pointer);
// What exact mode registers for malloc and for that free hook.
__attribute__((visibility("hidden"))) void qvprof_leak_malloc_exact(unsigned long size, void* result);
__attribute__((visibility("hidden"))) void qvprof_leak_free_held_exact(void* pointer);
// Exact mode's malloc entry for an interposer that hands malloc's result on
// through it, as its last step; it returns the result.
__attribute__((visibility("hidden"))) void* qvprof_leak_malloc_passing(unsigned long size, void* result);
}
