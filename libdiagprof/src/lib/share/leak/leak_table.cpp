// The lock-free tables of the leak tracker: sites found by open addressing on
// a hash of the call stack, live records by open addressing on the address.
// Every slot is claimed by compare-and-swap on its state word; the payload is
// written before the state publishes it and read after the state was seen.
#include <string.h>
#include <sys/mman.h>

#include "leak/leak.hpp"
#include "leak/leak_atomic.hpp"
#include "leak/leak_threads.hpp"
#include "os_posix.hpp"

namespace qvprof {

namespace {

// The top bits of a record's key word count frees of an earlier block at the
// same address that were already counted when the address was handed out
// again before those frees were recorded; addresses and page ids stay below
// 2^48.
const int PENDING_SHIFT = 48;
const unsigned long KEY_MASK = (1ul << PENDING_SHIFT) - 1;
const unsigned long MAX_PENDING = 0xffff;

// At most this many frames of the interposer sit above the program's call:
// the function that calls the hook, and the entry point when that one is not
// left by a tail call.
const int INTERPOSER_DEPTH = 2;

int frame_count() {
  int count = __atomic_load_n(&RPC_CNT, __ATOMIC_RELAXED);
  if (count < 1) return 1;
  return count > LeakSite::MAX_FRAMES ? LeakSite::MAX_FRAMES : count;
}

// Clears the frames from the first 0 on, so that short stacks compare equal
// whatever the walker left behind; true when the stack ended early.
__attribute__((noinline)) bool clear_after_end(unsigned long* frames, int count) {
  int end = 0;
  while (end < count && frames[end] != 0) end++;
  if (end == count) return false;
  while (end < count) frames[end++] = 0;
  return true;
}

// Odd factors of no pattern, one per frame position: with factors in a
// progression, stacks that differ by the same two return addresses swapped
// in a few positions (a recursion taking one call or another) would share
// a tag.
constexpr unsigned long FRAME_FACTORS[LeakSite::MAX_FRAMES] = {
    0x2cb0f69f4abea221ul, 0x9417034723148989ul, 0xdd555950609dfe03ul, 0xdbafb150deb12801ul, 0x7e789b2e6c442cb7ul,
    0xf41e5636c7e4f8c5ul, 0x0959d150f8fba7e5ul, 0xa97316f13cdb9eebul, 0x74cd8258f9520069ul, 0x55c74a62e116868bul,
    0xd2f4c799a2023cbdul, 0xdf98cb79a37b51b9ul, 0x396f5885524f3905ul, 0xaf1d56386ca3b277ul, 0xa9ffbe6b5104e85bul,
    0x6bd0c51b9fd533b3ul, 0x980ce91c50ab4b57ul, 0x28ac395780fe62c5ul, 0x768912e3a6bcedc7ul, 0x50b3e8c9332c7c89ul};

// The tag of a stack's entry in a thread's site cache, from the frames as
// walked. Every frame is multiplied by the factor of its position, so the
// order counts, and the products are independent of each other: the tag is
// ready a few cycles after the last frame, which matters since every
// allocation waits for it. The cache takes its set from the tag's top bits,
// where the products of odd factors carry every bit of a frame that
// differs, so no mixing step follows the sum. Never 0, which marks an empty
// entry. Without a branch per frame, and unrolled for the usual depth.
__attribute__((always_inline)) inline unsigned long stack_tag(int type, const unsigned long* frames, int count) {
  unsigned long sum = static_cast<unsigned long>(type);
#pragma GCC unroll 8
  for (int i = 0; i < count; i++) sum += frames[i] * FRAME_FACTORS[i];
  return sum | 1;
}

// Where a stack's search in the site table starts; only a stack missing
// from the thread's cache needs it.
unsigned long stack_hash(const unsigned long* frames, int count) {
  unsigned long h = 0;
  for (int i = 0; i < count && frames[i] != 0; i++) h = ((h << 1) | (h >> 31)) ^ (frames[i] >> 3);
  return h;
}

// Every frame is compared, without a branch per frame: a cached stack
// almost always matches, and the loads then overlap.
__attribute__((always_inline)) inline bool same_frames(const unsigned long* known, const unsigned long* frames,
                                                       int count) {
  unsigned long differ = 0;
#pragma GCC unroll 8
  for (int i = 0; i < count; i++) differ |= known[i] ^ frames[i];
  return differ == 0;
}

// A published site's frames, which other threads read while the site's
// claimer may still be writing other slots.
__attribute__((always_inline)) inline bool same_frames(const LeakSite* site, const unsigned long* frames, int count) {
  unsigned long differ = 0;
#pragma GCC unroll 8
  for (int i = 0; i < count; i++) differ |= leak_load(&site->frames[i]) ^ frames[i];
  return differ == 0;
}

inline unsigned long next_slot(unsigned long slot, unsigned long slots) { return slot + 1 == slots ? 0 : slot + 1; }

inline void pause() { __builtin_ia32_pause(); }

inline LeakSite* record_site(LeakRecord* record) {
  return reinterpret_cast<LeakSite*>(leak_load(reinterpret_cast<unsigned long*>(&record->site)));
}

// What one record stands for: one allocation of its size, or, when sampled,
// the allocations of which it is one in expectation.
struct Weight {
  unsigned long count;
  unsigned long bytes;
};

// Only heap blocks are sampled; `sampled` is the mode the hook runs in.
inline bool sampled_type(int type, bool sampled) { return type == Leak::TYPE_MALLOC && sampled; }

// A block of s bytes is sampled with probability 1 - exp(-s / N).
__attribute__((noinline)) Weight sampled_weight(unsigned long size) {
  double p = -__builtin_expm1(-static_cast<double>(size) / static_cast<double>(Leak::sample_bytes()));
  if (!(p > 0)) return {1, size};
  return {static_cast<unsigned long>(1 / p + 0.5), static_cast<unsigned long>(size / p + 0.5)};
}

// Exact tracking, every free and most allocations: one of its size.
inline Weight weight_of(int type, unsigned long size, bool sampled) {
  return sampled_type(type, sampled) ? sampled_weight(size) : Weight{1, size};
}

inline unsigned int* sampled_group(unsigned int* groups, unsigned long key) {
  return &groups[(key >> Leak::SAMPLED_SHIFT) & (Leak::SAMPLED_GROUPS - 1)];
}

}  // namespace

// Every free and most allocations touch a record far from the last one, so
// the record table asks for large pages: one TLB entry then covers 64K
// records instead of 128. Homes lie in the first HOME_SLOTS records, so at
// most that part (and the few records pushed past it) becomes resident. The
// advice stays with the mapping across clears.
Leak* Leak::create_table() {
  void* table =
      ::mmap(nullptr, sizeof(Leak), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table == MAP_FAILED) return nullptr;
  Leak* leak = static_cast<Leak*>(table);
  unsigned long start = (reinterpret_cast<unsigned long>(leak->_records) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
  unsigned long end = reinterpret_cast<unsigned long>(leak->_records + RECORD_SLOTS) & ~(LARGE_PAGE - 1);
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // only a hint
  return leak;
}

// Dropping the pages reads them back as zeros and leaves only the slots
// touched afterwards resident.
void Leak::clear() {
  if (::madvise(this, sizeof(Leak), MADV_DONTNEED) != 0) memset(static_cast<void*>(this), 0, sizeof(Leak));
  for (LeakThread* thread = LeakThread::first(); thread != nullptr; thread = thread->next) thread->clear();
}

const LeakSite* Leak::site_at(unsigned long index) const {
  if (index >= SITE_SLOTS) return nullptr;
  const LeakSite* site = &_sites[index];
  return leak_state(&site->state) >= TYPE_MALLOC ? site : nullptr;
}

unsigned long Leak::site_count() const { return leak_load(&_site_count); }
unsigned long Leak::dealloc_misses(int type) const { return leak_load(&_dealloc_misses[type - TYPE_MALLOC]); }
unsigned long Leak::release_misses(int type) const { return leak_load(&_release_misses[type - TYPE_MALLOC]); }

int Leak::interposer_frames(const unsigned long* frames, int count) {
  unsigned long low = __atomic_load_n(&leak_interposer_code.low, __ATOMIC_RELAXED);
  unsigned long high = __atomic_load_n(&leak_interposer_code.high, __ATOMIC_RELAXED);
  int n = 0;
  while (n < count && frames[n] >= low && frames[n] < high) n++;
  return n;
}

LeakSite* Leak::current_site(int type, long pc, long fp) { return walk_to_site(LeakThread::current(), type, pc, fp); }

// The walk asks for a frame more than a site keeps, since the interposer's
// own frame at the top (the function that called the hook) is dropped before
// the site is chosen; where the interposer's entry kept a frame of its own
// too, the stack is walked once more, deeper. Each frame walked is one more
// load that waits for the one before, so the common case walks no deeper
// than it needs.

// Walks count frames and one more into frames; the number of interposer
// frames at the top, or -1 when the host has no walker. The buffer is not
// cleared as a whole (that alone costs a tenth of a lookup): the walker ends
// a short stack with 0, and nothing past it is read.
__attribute__((always_inline)) inline int walk_frames(long pc, long fp, int count, unsigned long* frames) {
  frames[0] = 0;
  HostStackWalker walk = OS::stack_walker();
  if (walk == nullptr) return -1;
  walk(pc, fp + 2, fp, count + 1, reinterpret_cast<void**>(frames));
  return Leak::interposer_frames(frames, INTERPOSER_DEPTH);
}

__attribute__((always_inline)) inline LeakSite* Leak::walk_to_site(LeakThread* thread, int type, long pc, long fp) {
  unsigned long frames[LeakSite::MAX_FRAMES + INTERPOSER_DEPTH];
  int count = frame_count();
  int skipped = walk_frames(pc, fp, count, frames);
  if (skipped < 0) return nullptr;
  if (__builtin_expect(skipped > 1, 0) && walk_frames(pc, fp, count + skipped - 1, frames) < 0) return nullptr;
  return cached_site(thread, type, frames + skipped, count);
}

LeakSite* Leak::find_site(int type, unsigned long* frames) {
  return cached_site(LeakThread::current(), type, frames, frame_count());
}

// A thread's cache maps the stacks it walked lately to their sites. A set
// of ways shares an index: a few hot stacks whose tags land on one index
// would otherwise evict each other on every allocation and send each of
// them to the shared table. The frames are looked up as walked: a hit
// matches them exactly, and an entry (or site) keeps its frames cleared
// after the stack's end, so only a miss needs to look for an early end (the
// host's walker clears what it did not fill, and its short stacks hit like
// any other).
LeakSite* Leak::cached_site(LeakThread* thread, int type, unsigned long* frames, int count) {
  if (thread == nullptr) {
    clear_after_end(frames, count);
    return probe_site(type, frames, count, stack_hash(frames, count) % SITE_SLOTS);
  }
  const LeakCachedSite* entry = cached_entry(thread, type, frames, count);
  return entry == nullptr ? nullptr : entry->site;
}

namespace {

inline LeakCachedSite* cache_set(LeakThread* thread, unsigned long tag) {
  return &thread->cache[(tag >> (64 - LeakThread::CACHE_BITS)) & ~(LeakThread::CACHE_WAYS - 1)];
}

// The way whose tag matches, newest first: most stacks have a set to
// themselves and hit in the first way.
__attribute__((always_inline)) inline const LeakCachedSite* tagged_way(const LeakCachedSite* set, unsigned long tag) {
#pragma GCC unroll 4
  for (unsigned long way = 0; way < LeakThread::CACHE_WAYS; way++)
    if (set[way].tag == tag) return &set[way];
  return nullptr;
}

}  // namespace

// A hit matches the tag, the depth and the frames: an entry's frames when
// it keeps them, else the site's. Sites stay as they are until the table is
// cleared, and every thread's cache is cleared with it.
__attribute__((always_inline)) inline const LeakCachedSite* Leak::cached_entry(LeakThread* thread, int type,
                                                                               unsigned long* frames, int count) {
  // The default depth gets loops of a known length, unrolled.
  const bool usual = count == USUAL_DEPTH;
  unsigned long tag = usual ? stack_tag(type, frames, USUAL_DEPTH) : stack_tag(type, frames, count);
  LeakCachedSite* set = cache_set(thread, tag);
  const LeakCachedSite* hit = tagged_way(set, tag);
  if (__builtin_expect(hit != nullptr && hit->count == static_cast<unsigned long>(count), 1)) {
    if (usual                             ? same_frames(hit->frames, frames, USUAL_DEPTH)
        : count <= LeakCachedSite::FRAMES ? same_frames(hit->frames, frames, count)
                                          : same_frames(hit->site, frames, count))
      return hit;
  }
  if (clear_after_end(frames, count)) {
    tag = stack_tag(type, frames, count);
    set = cache_set(thread, tag);
  }
  LeakSite* site = probe_site(type, frames, count, stack_hash(frames, count) % SITE_SLOTS);
  if (site == nullptr) return nullptr;
  // The newest first; the oldest of the set goes.
  for (unsigned long way = LeakThread::CACHE_WAYS - 1; way > 0; way--) set[way] = set[way - 1];
  LeakCachedSite& entry = set[0];
  entry.tag = tag;
  entry.site = site;
  entry.counts = thread->counts(site);
  entry.count = static_cast<unsigned long>(count);
  for (int i = 0; i < LeakCachedSite::FRAMES; i++) entry.frames[i] = i < count ? frames[i] : 0;
  return &entry;
}

__attribute__((noinline)) LeakSite* Leak::probe_site(int type, const unsigned long* frames, int count,
                                                     unsigned long slot) {
  for (unsigned long probed = 0; probed < SITE_SLOTS - 1;) {
    LeakSite* site = &_sites[slot];
    unsigned long state = leak_state(&site->state);
    if (state == FREE) {
      if (!leak_claim(&site->state, FREE, BUSY)) continue;
      unsigned long number = __atomic_fetch_add(&_site_count, 1, __ATOMIC_RELAXED);
      for (int i = 0; i < count; i++) leak_store(&site->frames[i], frames[i]);
      leak_store(&site->number, number);
      __atomic_store_n(&_claimed[number], static_cast<unsigned int>(slot + 1), __ATOMIC_RELEASE);
      leak_publish(&site->state, type);
      return site;
    }
    if (state == BUSY) {
      pause();
      continue;
    }
    if (state == static_cast<unsigned long>(type) && same_frames(site, frames, count)) return site;
    probed++;
    slot = next_slot(slot, SITE_SLOTS);
  }
  force_stop();
  return nullptr;
}

// The record goes to the first reusable slot from its home. Every slot a
// live record of the key may sit in lies within the farthest displacement
// so far; those are looked at first, since a live record of the key there
// belongs to an earlier block at the same address whose free is not yet
// recorded: the interposer reports a free before the real one, but a realloc
// only after the old block went back, and a mapping may be mapped over.
void Leak::alloc(int type, unsigned long key, LeakSite* site, unsigned long size) {
  insert(LeakThread::current(), type, key, site, size, sampling());
}

__attribute__((always_inline)) inline void Leak::insert(LeakThread* thread, int type, unsigned long key, LeakSite* site,
                                                        unsigned long size, bool sampled) {
  Claim claim = claim_record(type, key);
  if (claim.record != nullptr) fill_record(thread, claim, type, key, site, size, sampled);
}

// A tracked heap allocation in one piece: its steps share registers instead
// of passing through calls.
__attribute__((always_inline)) inline void Leak::track_malloc(LeakThread* thread, unsigned long key, unsigned long size,
                                                              long pc, long fp, bool sampled) {
  LeakSite* site = walk_to_site(thread, TYPE_MALLOC, pc, fp);
  if (site != nullptr) insert(thread, TYPE_MALLOC, key, site, size, sampled);
}

__attribute__((always_inline)) inline Leak::Claim Leak::claim_record(int type, unsigned long key) {
  for (;;) {
    Placement place = place_record(type, key);
    if (__builtin_expect(place.full, 0)) {
      force_stop();
      return {nullptr, 0, false};
    }
    if (__builtin_expect(place.stale != nullptr, 0)) {
      if (!leak_claim(&place.stale->state, type, BUSY)) continue;
      if (leak_load(&place.stale->key) == place.stale_word) return {place.stale, place.stale_word, true};
      leak_publish(&place.stale->state, type);  // another block's record by now
      continue;
    }
    if (!leak_claim(&place.open->state, place.open_state, BUSY)) continue;
    unsigned long farthest = __atomic_load_n(&_max_displacement, __ATOMIC_RELAXED);
    while (place.distance > farthest && !__atomic_compare_exchange_n(&_max_displacement, &farthest, place.distance,
                                                                     true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    return {place.open, key, false};
  }
}

// A record taken over from an earlier block at the same address counts that
// block as freed now, on its own site; the free that is still on its way
// finds the mark and counts nothing. A page mapped over without an unmap has
// no free on its way: it is only counted.
__attribute__((always_inline)) inline void Leak::fill_record(LeakThread* thread, const Claim& claim, int type,
                                                             unsigned long key, LeakSite* site, unsigned long size,
                                                             bool sampled) {
  LeakRecord* record = claim.record;
  if (__builtin_expect(claim.adopted, 0)) {
    Weight gone = weight_of(type, leak_load(&record->size), sampled);
    if (thread != nullptr) thread->count_dealloc(record_site(record), gone.count, gone.bytes);
    unsigned long pending = claim.word >> PENDING_SHIFT;
    if (type == TYPE_MALLOC && pending < MAX_PENDING) pending++;
    leak_store(&record->key, key | pending << PENDING_SHIFT);
  } else {
    if (sampled_type(type, sampled)) __atomic_fetch_add(sampled_group(_sampled, key), 1, __ATOMIC_RELAXED);
    leak_store(&record->key, key);
  }
  Weight weight = weight_of(type, size, sampled);
  if (thread != nullptr) thread->count_alloc(site, weight.count, weight.bytes);
  leak_store(reinterpret_cast<unsigned long*>(&record->site), reinterpret_cast<unsigned long>(site));
  leak_store(&record->size, size);
  leak_publish(&record->state, type);
}

// Looks at every slot within the farthest displacement (slots being
// written there are waited for, they may hold the key) and on to the first
// reusable slot; a never-used slot ends the search, nothing lies past it.
__attribute__((always_inline)) inline Leak::Placement Leak::place_record(int type, unsigned long key) {
  const unsigned long home = home_record(key);
  const unsigned long window = __atomic_load_n(&_max_displacement, __ATOMIC_ACQUIRE);
  Placement place = {};
  unsigned long slot = home, distance = 0;
  for (;;) {
    LeakRecord* record = &_records[slot];
    unsigned long state = leak_state(&record->state);
    if ((state == BUSY || state == REMOVING) && distance <= window) {
      pause();
      continue;
    }
    if (state == FREE || state == REMOVED) {
      if (place.open == nullptr) place = {record, state, distance, nullptr, 0, false};
      if (state == FREE || distance >= window) return place;
    } else if (state == static_cast<unsigned long>(type)) {
      unsigned long word = leak_load(&record->key);
      if ((word & KEY_MASK) == key) return {nullptr, 0, 0, record, word, false};
    }
    if (place.open != nullptr && distance >= window) return place;
    slot = next_slot(slot, RECORD_SLOTS);
    if (++distance == RECORD_SLOTS) return {nullptr, 0, 0, nullptr, 0, true};
  }
}

// The live record of the key: within the farthest displacement from home,
// and never past a never-used slot.
__attribute__((always_inline)) inline LeakRecord* Leak::locate(int type, unsigned long key, unsigned long* word) {
  const unsigned long home = home_record(key);
  const unsigned long window = __atomic_load_n(&_max_displacement, __ATOMIC_ACQUIRE);
  unsigned long slot = home;
  for (unsigned long distance = 0; distance <= window && distance < RECORD_SLOTS; distance++) {
    LeakRecord* record = &_records[slot];
    unsigned long state = leak_state(&record->state);
    while (state == BUSY || state == REMOVING) {
      pause();
      state = leak_state(&record->state);
    }
    if (state == FREE) return nullptr;
    if (state == static_cast<unsigned long>(type)) {
      *word = leak_load(&record->key);
      if ((*word & KEY_MASK) == key) return record;
    }
    slot = next_slot(slot, RECORD_SLOTS);
  }
  return nullptr;
}

__attribute__((always_inline)) inline LeakRecord* Leak::find_live(int type, unsigned long key) {
  for (;;) {
    unsigned long word;
    LeakRecord* record = locate(type, key, &word);
    if (record == nullptr) return nullptr;
    if (!leak_claim(&record->state, type, REMOVING)) continue;
    if ((leak_load(&record->key) & KEY_MASK) == key) return record;
    leak_publish(&record->state, type);  // another key's record by now
  }
}

bool Leak::mapped_here(unsigned long address) {
  unsigned long word;
  return locate(TYPE_MMAP_4K, small_pg_to_id(address & ~(SMALL_PAGE - 1)), &word) != nullptr ||
         locate(TYPE_MMAP_2M, large_pg_to_id(address & ~(LARGE_PAGE - 1)), &word) != nullptr;
}

bool Leak::dealloc(int type, unsigned long key) { return remove(LeakThread::current(), type, key, false, sampling()); }

// Who may write a live heap record: the free of its block; a free reported
// after the real one (a realloc's), of its block or of an earlier block at
// the same address; and an allocation of its address (adopt), which needs
// the block to have gone back first. A free reported while its block is
// still held, with no late free marked for the address, is therefore the
// only writer left: the record cannot change between the look and the
// store that takes it out, and no claim is needed. A record that still
// counts frees of earlier blocks expects one of those late frees, so it is
// claimed as any other. The tables are cleared only while no hook runs, and
// reports only read; `release` is for blocks the caller keeps.
__attribute__((always_inline)) inline bool Leak::remove(LeakThread* thread, int type, unsigned long key, bool held,
                                                        bool sampled) {
  if (sampled_type(type, sampled) && !maybe_sampled(key)) return false;
  if (held && __atomic_load_n(late_free_mark(reinterpret_cast<void*>(key)), __ATOMIC_ACQUIRE) == 0) {
    unsigned long word;
    LeakRecord* record = locate(type, key, &word);
    if (record == nullptr) return false;
    if (__builtin_expect(word == key, 1)) {
      take_out(thread, record, type, key, sampled);
      return true;
    }
  }
  LeakRecord* record = find_live(type, key);
  if (record == nullptr) return false;
  unsigned long word = leak_load(&record->key);
  if (__builtin_expect(word >> PENDING_SHIFT != 0, 0)) {  // this free was counted when the address came back
    leak_store(&record->key, word - (1ul << PENDING_SHIFT));
    leak_publish(&record->state, type);
    return true;
  }
  take_out(thread, record, type, key, sampled);
  return true;
}

// The payload of a removed record is never read again: only the state says
// the slot may be reused, published after the last read of the payload.
__attribute__((always_inline)) inline void Leak::take_out(LeakThread* thread, LeakRecord* record, int type,
                                                          unsigned long key, bool sampled) {
  Weight weight = weight_of(type, leak_load(&record->size), sampled);
  if (thread != nullptr) thread->count_dealloc(record_site(record), weight.count, weight.bytes);
  if (sampled_type(type, sampled)) __atomic_fetch_sub(sampled_group(_sampled, key), 1, __ATOMIC_RELAXED);
  leak_publish(&record->state, REMOVED);
}

__attribute__((always_inline)) inline bool Leak::track_free(LeakThread* thread, unsigned long key, bool held,
                                                            bool sampled) {
  return remove(thread, TYPE_MALLOC, key, held, sampled);
}

// The heap hooks live beside the table steps they run, so that a tracked
// malloc or free is one call from the hook's entry point.

// A failed allocation (null) leaves nothing to track. In sampling mode only
// the sampled heap blocks pay for the stack walk and a record.
void Leak::malloc(unsigned long size, void* pointer, long pc, long fp) {
  if (!leak_maybe_recording() || pointer == nullptr) return;
  LeakHookScope scope;
  Leak* table = scope.table();
  if (table == nullptr) return;
  const unsigned long key = reinterpret_cast<unsigned long>(pointer);
  if (!sampling()) {
    table->track_malloc(scope.thread(), key, size, pc, fp, false);
  } else if (leak_take_sample(size)) {
    table->track_malloc(scope.thread(), key, size, pc, fp, true);
  }
}

// Exact tracking as nearly every allocation and free takes it, kept small so
// that the hooks stay short: the thread's block made, no fence after the
// running mark, the usual depth, the stack in the thread's cache, and no
// record ever pushed from its home (the address's home is the only slot
// its record can be in). Everything else takes the general steps, out of
// line, which give the same result.
namespace {

__attribute__((noinline)) void general_malloc(unsigned long size, void* pointer, long pc, long fp) {
  Leak::malloc(size, pointer, pc, fp);
}

__attribute__((noinline)) void general_free_held(void* pointer) { Leak::free_held(pointer); }

// Runs step(table) with the thread marked as running a hook when the
// exact table is still set once the mark is made: what LeakHookScope does
// for a thread that has its block (the table is only set where the mark
// needs no fence after it). When there is no exact table, or the step
// declines (it changed nothing then), otherwise() runs after the mark is
// gone, as a call in tail position: the general steps mark themselves, and
// the hook keeps nothing across a call it does not need. A function rather
// than the scope object: the object's thread is reloaded from memory across
// the compiler fence and again at its end, about 23 instructions a pair (a
// twentieth of what tracking adds).
template <typename Step, typename Otherwise>
__attribute__((always_inline)) inline void while_marked(LeakThread* thread, Step step, Otherwise otherwise) {
  leak_own_add_ordered(&thread->in_flight, 1);
  Leak* table = __atomic_load_n(&leak_exact_table, __ATOMIC_SEQ_CST);
  bool done = __builtin_expect(table != nullptr, 1) && step(table);
  leak_own_add_ordered(&thread->in_flight, -1);
  if (__builtin_expect(!done, 0)) otherwise();
}

}  // namespace

// The switch and the mode are read once, after the running mark, in the
// exact table: a reset or a switch of mode waits for this hook, so a block
// is never recorded exactly into a sampled or cleared table. Without it (a
// switch under way) the general steps decide.
template <int ABOVE>
__attribute__((always_inline)) inline void Leak::exact_malloc(unsigned long size, void* pointer, long pc, long fp) {
  if (__builtin_expect(pointer == nullptr, 0)) return;
  LeakThread* thread = leak_own_block;
  if (__builtin_expect(thread == nullptr, 0)) return general_malloc(size, pointer, pc, fp);
  while_marked(
      thread,
      [&](Leak * table) __attribute__((always_inline)) {
        table->exact_track<ABOVE>(thread, reinterpret_cast<unsigned long>(pointer), size, pc, fp);
        return true;
      },
      [&] { general_malloc(size, pointer, pc, fp); });
}

// The walk takes the usual depth and the frames the interposer is expected
// to leave; a stack with more of them is walked again by the general steps.
template <int ABOVE>
__attribute__((always_inline)) inline void Leak::exact_track(LeakThread* thread, unsigned long key, unsigned long size,
                                                             long pc, long fp) {
  unsigned long frames[USUAL_DEPTH + INTERPOSER_DEPTH];
  int skipped = walk_frames(pc, fp, USUAL_DEPTH + ABOVE - 1, frames);
  if (skipped < 0) return;
  if (__builtin_expect(skipped > ABOVE, 0)) return track_otherwise(thread, key, size, pc, fp);
  const LeakCachedSite* entry = usual_entry(thread, frames + skipped);
  if (entry == nullptr) return;
  LeakSite* site = entry->site;
  LeakCounts* counts = entry->counts;
  LeakRecord* record = &_records[home_record(key)];
  unsigned long state = leak_state(&record->state);
  if (__builtin_expect(__atomic_load_n(&_max_displacement, __ATOMIC_ACQUIRE) != 0 ||
                           (state != FREE && state != REMOVED) || !leak_claim(&record->state, state, BUSY),
                       0))
    return insert_otherwise(thread, key, site, size);
  leak_store(&record->key, key);
  if (__builtin_expect(counts != nullptr, 1)) counts->add_alloc(1, size);
  leak_store(reinterpret_cast<unsigned long*>(&record->site), reinterpret_cast<unsigned long>(site));
  leak_store(&record->size, size);
  leak_publish(&record->state, TYPE_MALLOC);
}

// The usual stack's entry when the thread's cache holds it, else as any other.
__attribute__((always_inline)) inline const LeakCachedSite* Leak::usual_entry(LeakThread* thread,
                                                                              unsigned long* frames) {
  const unsigned long tag = stack_tag(TYPE_MALLOC, frames, USUAL_DEPTH);
  const LeakCachedSite* hit = tagged_way(cache_set(thread, tag), tag);
  if (__builtin_expect(hit != nullptr && hit->count == USUAL_DEPTH, 1) && same_frames(hit->frames, frames, USUAL_DEPTH))
    return hit;
  return entry_otherwise(thread, frames);
}

__attribute__((always_inline)) inline void Leak::exact_free_held(void* pointer) {
  unsigned long address = reinterpret_cast<unsigned long>(pointer);
  if (address == 0 || (address & 7) != 0) return;
  LeakThread* thread = leak_own_block;
  if (__builtin_expect(thread == nullptr, 0)) return general_free_held(pointer);
  while_marked(
      thread, [&](Leak * table) __attribute__((always_inline)) { return table->exact_untrack(thread, address); },
      [&] { general_free_held(pointer); });
}

// While the block is held and no late free is marked for its address, this
// free is the only writer of its record (see remove). False, with nothing
// changed, when the general steps must take it.
__attribute__((always_inline)) inline bool Leak::exact_untrack(LeakThread* thread, unsigned long key) {
  LeakRecord* record = &_records[home_record(key)];
  if (__builtin_expect(__atomic_load_n(&_max_displacement, __ATOMIC_ACQUIRE) != 0 ||
                           leak_state(&record->state) != TYPE_MALLOC || leak_load(&record->key) != key ||
                           __atomic_load_n(late_free_mark(reinterpret_cast<void*>(key)), __ATOMIC_ACQUIRE) != 0,
                       0))
    return false;
  LeakCounts* counts = thread->counts_made(record_site(record));
  if (__builtin_expect(counts == nullptr, 0)) return false;
  counts->add_dealloc(1, leak_load(&record->size));
  leak_publish(&record->state, REMOVED);
  return true;
}

// What the exact hooks leave to the general steps, out of line.
__attribute__((noinline)) void Leak::track_otherwise(LeakThread* thread, unsigned long key, unsigned long size, long pc,
                                                     long fp) {
  track_malloc(thread, key, size, pc, fp, false);
}

__attribute__((noinline)) const LeakCachedSite* Leak::entry_otherwise(LeakThread* thread, unsigned long* frames) {
  return cached_entry(thread, TYPE_MALLOC, frames, USUAL_DEPTH);
}

__attribute__((noinline)) void Leak::insert_otherwise(LeakThread* thread, unsigned long key, LeakSite* site,
                                                      unsigned long size) {
  insert(thread, TYPE_MALLOC, key, site, size, false);
}

// Frees of blocks never recorded are misses, unless most blocks go
// unrecorded on purpose (sampling).
template <bool held>
__attribute__((always_inline)) inline void Leak::free_block(void* pointer) {
  unsigned long address = reinterpret_cast<unsigned long>(pointer);
  if (address == 0 || (address & 7) != 0 || !leak_maybe_recording()) return;
  LeakHookScope scope;
  Leak* table = scope.table();
  if (table == nullptr) return;
  if (!sampling()) {
    if (!table->track_free(scope.thread(), address, held, false))
      leak_add(&table->_dealloc_misses[TYPE_MALLOC - TYPE_MALLOC], 1);
  } else {
    table->track_free(scope.thread(), address, held, true);
  }
}

void Leak::free(void* pointer, long, long) { free_block<false>(pointer); }
void Leak::free_held(void* pointer) { free_block<true>(pointer); }

// The caller still holds the block: its free cannot run meanwhile.
void Leak::release(int type, unsigned long key) {
  LeakRecord* record = find_live(type, key);
  if (record == nullptr) {
    leak_add(&_release_misses[type - TYPE_MALLOC], 1);
    return;
  }
  LeakSite* site = record_site(record);
  Weight weight = weight_of(type, leak_load(&record->size), sampling());
  leak_add(&site->release_count, weight.count);
  leak_add(&site->release_bytes, weight.bytes);
  leak_store(&record->size, 0);
  leak_publish(&record->state, type);
}

}  // namespace qvprof

using qvprof::Leak;

// The entry points of the heap hooks that run most. In exact mode malloc and
// the interposer's free take the quick steps inline, and only those: the
// rest stays out of line, so the hook saves few registers and spills none.
// In sampling mode most allocations and frees never get here: the
// interposer skips them, and without its help this costs a countdown or one
// glance at the table.
extern "C" {

__attribute__((noinline)) void qvprof_leak_malloc(unsigned long size, void* result) {
  if (qvprof::leak_sampling_table != nullptr) {
    if (!qvprof::leak_sample_skips(size)) qvprof::general_malloc(size, result, QVPROF_LEAK_CALLER);
  } else {
    Leak::exact_malloc<1>(size, result, QVPROF_LEAK_CALLER);
  }
  QVPROF_LEAK_KEEP_FRAME();
}

__attribute__((noinline, flatten)) void qvprof_leak_free(void* pointer) {
  const Leak* sampled = qvprof::leak_sampling_table;
  if (sampled != nullptr && !sampled->maybe_sampled(reinterpret_cast<unsigned long>(pointer))) return;
  Leak::free(pointer, QVPROF_LEAK_CALLER);
  QVPROF_LEAK_KEEP_FRAME();
}

__attribute__((noinline)) void qvprof_leak_free_held(void* pointer) {
  const Leak* sampled = qvprof::leak_sampling_table;
  if (sampled == nullptr)
    Leak::exact_free_held(pointer);
  else if (sampled->maybe_sampled(reinterpret_cast<unsigned long>(pointer)))
    qvprof::general_free_held(pointer);
}

// The entries registered in exact mode: they go straight to its steps.
__attribute__((noinline)) void qvprof_leak_malloc_exact(unsigned long size, void* result) {
  Leak::exact_malloc<1>(size, result, QVPROF_LEAK_CALLER);
  QVPROF_LEAK_KEEP_FRAME();
}

// Jumped to as malloc's last step: the interposer's frame is gone, and the
// walk starts in the program.
__attribute__((noinline)) void* qvprof_leak_malloc_passing(unsigned long size, void* result) {
  Leak::exact_malloc<0>(size, result, QVPROF_LEAK_CALLER);
  QVPROF_LEAK_KEEP_FRAME();
  return result;
}

__attribute__((noinline)) void qvprof_leak_free_held_exact(void* pointer) { Leak::exact_free_held(pointer); }

}  // extern "C"
