/*
 * Keeps rendered page text in a fixed table of SLOTS entries, each slot chosen by hashing a key.
 * find and keep both take the mutex. A later text for a slot replaces the earlier one, so two keys
 * that share a slot only cost a new render. A text is shared and const, so a caller's copy stays
 * valid after it is replaced.
 */
#include "web/page_text_cache.hpp"

#include "io/text_response.hpp"

namespace qvprof {

unsigned long PageTextCache::Key::slot() const {
  unsigned long h = 0;
  // Each part is mixed in with an xor and then a multiply. The upper 32 bits depend on more of the
  // input than the lower ones, so they are the bits reduced to a slot.
  for (unsigned long part : parts) h = (h ^ part) * 0x9e3779b97f4a7c15ul;
  return (h >> 32) % SLOTS;
}

PageTextCache::Text PageTextCache::find(const Key& key) {
  std::lock_guard<std::mutex> lock(_mutex);
  const Entry& entry = _entries[key.slot()];
  // Two keys can hash to the same slot, so the stored key is compared in full; a slot holding
  // another key counts as a miss.
  return entry.text != nullptr && entry.key == key ? entry.text : nullptr;
}

void PageTextCache::keep(const Key& key, Text text) {
  std::lock_guard<std::mutex> lock(_mutex);
  _entries[key.slot()] = Entry{key, std::move(text)};
}

PageTextCache::Text PageTextCache::rendered(int indent, void (*render)(void*, Response*), void* context) {
  TextResponse response(indent);
  render(context, &response);
  return std::make_shared<const std::string>(std::move(response.text()));
}

void PageTextCache::write_text(Response* response, const Text& text) { response->write(text->data(), text->size()); }

}  // namespace qvprof
