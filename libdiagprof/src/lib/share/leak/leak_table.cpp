// The lock-free tables of the leak tracker: sites found by open addressing on
// a hash of the call stack, live records by open addressing on the address.
// Every slot is claimed by compare-and-swap on its state word; the payload is
// written before the state publishes it and read after the state was seen.
#include <string.h>
#include <sys/mman.h>

#include "leak/leak.hpp"
#include "leak/leak_atomic.hpp"
#include "os_posix.hpp"

namespace qvprof {

namespace {

// The top bits of a record's key word number the live records of one address
// in the order they were made; addresses and page ids stay below 2^48.
const int GENERATION_SHIFT = 48;
const unsigned long KEY_MASK = (1ul << GENERATION_SHIFT) - 1;
const unsigned long MAX_GENERATION = 0xffff;

// At most this many frames of the interposer sit above the program's call:
// the function that calls the hook, and the entry point when that one is not
// left by a tail call.
const int INTERPOSER_DEPTH = 2;

int frame_count() {
  int count = __atomic_load_n(&RPC_CNT, __ATOMIC_RELAXED);
  if (count < 1) return 1;
  return count > LeakSite::MAX_FRAMES ? LeakSite::MAX_FRAMES : count;
}

// Hash of the stack; frames from the first 0 on are cleared so that short
// stacks compare equal whatever the walker left behind.
unsigned long hash_frames(unsigned long* frames, int count) {
  unsigned long h = 0;
  int i = 0;
  for (; i < count && frames[i] != 0; i++) h = ((h << 1) | (h >> 31)) ^ (frames[i] >> 3);
  for (; i < count; i++) frames[i] = 0;
  return h;
}

bool same_frames(const LeakSite* site, const unsigned long* frames, int count) {
  for (int i = 0; i < count; i++)
    if (leak_load(&site->frames[i]) != frames[i]) return false;
  return true;
}

inline unsigned long next_slot(unsigned long slot, unsigned long slots) { return slot + 1 == slots ? 0 : slot + 1; }

// Heap blocks are 16-byte aligned: dropping those bits puts neighbouring
// blocks in neighbouring records, so the records in use stay few cache lines
// and pages apart.
inline unsigned long home_record(unsigned long key) { return (key >> 4) % Leak::RECORD_SLOTS; }

inline void pause() { __builtin_ia32_pause(); }

// Removals counted per group of home slots, one cache line each. A search
// that found nothing compares its group's count with the one it started
// from: a removal meanwhile may have taken an older record of its key that
// the search had not reached, while the younger record stayed in a slot the
// search had already passed.
struct alignas(64) RemovalCount {
  unsigned long value;
};
const unsigned long REMOVAL_GROUPS = 1024;
RemovalCount removal_counts[REMOVAL_GROUPS];

inline unsigned long* removals_near(unsigned long home) { return &removal_counts[home % REMOVAL_GROUPS].value; }

// The site each stack led to last. Stacks of one program differ in few
// frames, and their hashes often not at all, so a lookup would compare
// several sites' frames before its own. An entry is only a hint, checked like
// a probed slot: a stale one (after a clear, or taken over by another stack
// with the same index) falls back to probing. The index mixes every frame
// and the kind, so stacks that share a hash rarely share a hint.
const int SITE_HINT_BITS = 12;
LeakSite* site_hints[1 << SITE_HINT_BITS];

inline LeakSite** hint_for(int type, const unsigned long* frames, int count) {
  const unsigned long mix = 0x9e3779b97f4a7c15ul;
  unsigned long m = static_cast<unsigned long>(type) * mix;
  for (int i = 0; i < count; i++) m = (m ^ frames[i]) * mix;
  return &site_hints[m >> (64 - SITE_HINT_BITS)];
}

// Written only when it changes, so threads that share stacks keep the line shared.
inline void remember_site(LeakSite** hint, LeakSite* site) {
  if (__atomic_load_n(hint, __ATOMIC_RELAXED) != site) __atomic_store_n(hint, site, __ATOMIC_RELAXED);
}

inline LeakSite* record_site(LeakRecord* record) {
  return reinterpret_cast<LeakSite*>(leak_load(reinterpret_cast<unsigned long*>(&record->site)));
}

}  // namespace

// Every free and most allocations touch a record far from the last one, so
// the record table asks for large pages: one TLB entry then covers 64K
// records instead of 128. The advice stays with the mapping across clears.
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
}

const LeakSite* Leak::site_at(unsigned long index) const {
  if (index >= SITE_SLOTS) return nullptr;
  const LeakSite* site = &_sites[index];
  return leak_state(&site->state) >= TYPE_MALLOC ? site : nullptr;
}

unsigned long Leak::site_count() const { return leak_load(&_site_count); }
unsigned long Leak::dealloc_misses(int type) const { return leak_load(&_dealloc_misses[type - TYPE_MALLOC]); }
unsigned long Leak::release_misses(int type) const { return leak_load(&_release_misses[type - TYPE_MALLOC]); }

// The walk asks for a few frames more than a site keeps, since the
// interposer's own frames at the top are dropped before the site is chosen.
LeakSite* Leak::current_site(int type, long pc, long fp) {
  unsigned long frames[LeakSite::MAX_FRAMES + INTERPOSER_DEPTH] = {};
  int count = frame_count();
  HostStackWalker walk = OS::stack_walker();
  if (walk == nullptr) return nullptr;
  walk(pc, fp + 2, fp, count + INTERPOSER_DEPTH, reinterpret_cast<void**>(frames));
  return find_site(type, frames + interposer_frames(frames, INTERPOSER_DEPTH));
}

LeakSite* Leak::find_site(int type, unsigned long* frames) {
  int count = frame_count();
  unsigned long hash = hash_frames(frames, count);
  LeakSite** hint = hint_for(type, frames, count);
  LeakSite* hinted = __atomic_load_n(hint, __ATOMIC_RELAXED);
  if (hinted >= _sites && hinted < _sites + SITE_SLOTS &&
      leak_state(&hinted->state) == static_cast<unsigned long>(type) && same_frames(hinted, frames, count))
    return hinted;
  LeakSite* site = probe_site(type, frames, count, hash % SITE_SLOTS);
  if (site != nullptr) remember_site(hint, site);
  return site;
}

LeakSite* Leak::probe_site(int type, const unsigned long* frames, int count, unsigned long slot) {
  for (unsigned long probed = 0; probed < SITE_SLOTS - 1;) {
    LeakSite* site = &_sites[slot];
    unsigned long state = leak_state(&site->state);
    if (state == FREE) {
      if (!leak_claim(&site->state, FREE, BUSY)) continue;
      __atomic_fetch_add(&_site_count, 1, __ATOMIC_RELAXED);
      for (int i = 0; i < count; i++) leak_store(&site->frames[i], frames[i]);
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

void Leak::prefetch_record(unsigned long key) const { __builtin_prefetch(&_records[home_record(key)], 1); }

void Leak::alloc(int type, unsigned long key, LeakSite* site, unsigned long size) {
  const unsigned long home = home_record(key);
  unsigned long slot = home;
  for (;;) {
    unsigned long state = leak_state(&_records[slot].state);
    if (state == REMOVING) {
      pause();
      continue;
    }
    if ((state == FREE || state == REMOVED) && leak_claim(&_records[slot].state, state, BUSY)) break;
    slot = next_slot(slot, RECORD_SLOTS);
    if (slot == home) {
      force_stop();
      return;
    }
  }
  LeakRecord* record = &_records[slot];
  leak_add(&site->alloc_count, 1);
  leak_add(&site->alloc_bytes, size);
  leak_store(&record->key, key | next_generation(key, slot) << GENERATION_SHIFT);
  leak_store(reinterpret_cast<unsigned long*>(&record->site), reinterpret_cast<unsigned long>(site));
  leak_store(&record->size, size);
  leak_publish(&record->state, type);
}

// One more than the newest live record of the key elsewhere in its cluster,
// 0 when there is none: an address handed out again before the free of its
// previous block was recorded gets a younger number.
unsigned long Leak::next_generation(unsigned long key, unsigned long own) const {
  const unsigned long home = home_record(key);
  unsigned long generation = 0, slot = home;
  do {
    const LeakRecord* record = &_records[slot];
    unsigned long state = leak_state(&record->state);
    if (state == FREE) break;
    if (slot != own && state >= TYPE_MALLOC) {
      unsigned long word = leak_load(&record->key);
      if ((word & KEY_MASK) == key && (word >> GENERATION_SHIFT) + 1 > generation)
        generation = (word >> GENERATION_SHIFT) + 1;
    }
    slot = next_slot(slot, RECORD_SLOTS);
  } while (slot != home);
  return generation > MAX_GENERATION ? MAX_GENERATION : generation;
}

// Claims the oldest live record of the key by moving it to REMOVING; null
// when there is none, with `missed` set when the search reached a slot that
// was never used (the key is not tracked).
LeakRecord* Leak::find_live(int type, unsigned long key, bool* missed) {
  const unsigned long home = home_record(key);
  unsigned long* removals = removals_near(home);
  for (;;) {
    const unsigned long removals_before = __atomic_load_n(removals, __ATOMIC_ACQUIRE);
    LeakRecord* oldest = nullptr;
    unsigned long oldest_word = 0, slot = home;
    *missed = false;
    for (;;) {
      LeakRecord* record = &_records[slot];
      unsigned long state = leak_state(&record->state);
      if (state == REMOVING) {
        pause();
        continue;
      }
      if (state == FREE) {
        *missed = oldest == nullptr;
        break;
      }
      unsigned long word = leak_load(&record->key);
      if (state == static_cast<unsigned long>(type) && (word & KEY_MASK) == key &&
          (oldest == nullptr || word < oldest_word)) {
        oldest = record;
        oldest_word = word;
        if (word == key) break;  // generation 0: nothing older can be live
      }
      slot = next_slot(slot, RECORD_SLOTS);
      if (slot == home) break;
    }
    if (oldest == nullptr) {
      if (__atomic_load_n(removals, __ATOMIC_ACQUIRE) != removals_before) continue;
      return nullptr;
    }
    if (!leak_claim(&oldest->state, type, REMOVING)) continue;
    if (leak_load(&oldest->key) == oldest_word) {
      __atomic_fetch_add(removals, 1, __ATOMIC_ACQ_REL);
      return oldest;
    }
    leak_publish(&oldest->state, type);  // reused meanwhile for another key
  }
}

void Leak::dealloc(int type, unsigned long key) {
  bool missed;
  LeakRecord* record = find_live(type, key, &missed);
  if (record == nullptr) {
    if (missed) leak_add(&_dealloc_misses[type - TYPE_MALLOC], 1);
    return;
  }
  LeakSite* site = record_site(record);
  leak_add(&site->dealloc_count, 1);
  leak_add(&site->dealloc_bytes, leak_load(&record->size));
  leak_store(&record->key, 0);
  leak_store(reinterpret_cast<unsigned long*>(&record->site), 0);
  leak_store(&record->size, 0);
  leak_publish(&record->state, REMOVED);
}

void Leak::release(int type, unsigned long key) {
  bool missed;
  LeakRecord* record = find_live(type, key, &missed);
  if (record == nullptr) {
    if (missed) leak_add(&_release_misses[type - TYPE_MALLOC], 1);
    return;
  }
  LeakSite* site = record_site(record);
  leak_add(&site->release_count, 1);
  leak_add(&site->release_bytes, leak_load(&record->size));
  leak_store(&record->size, 0);
  leak_publish(&record->state, type);
}

}  // namespace qvprof
