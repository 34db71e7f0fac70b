// Pieces of page text rendered once and written again while what they show
// is unchanged (the menu of a page for a user type, the server's constant
// facts). Each slot keeps one text with the key it was rendered for; a key
// says everything the text depends on, so a text found under an equal key
// is the text a fresh rendering would give.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace qvprof {

class Response;

class PageTextCache {
 public:
  static constexpr int SLOTS = 64;
  struct Key {
    unsigned long parts[6];
    bool operator==(const Key&) const = default;
    // Where the key's text is kept; equal keys share a slot.
    unsigned long slot() const;
  };

  // Writes the text kept under the key into the response, rendering and
  // keeping it first when there is none: render(Response*) writes the text
  // into a response that starts at the given indentation level.
  template <typename Render>
  void write(Response* response, const Key& key, int indent, Render render);

 private:
  using Text = std::shared_ptr<const std::string>;

  // The text kept under the key, or null.
  Text find(const Key& key);
  // Keeps the text under the key, in place of what its slot held.
  void keep(const Key& key, Text text);
  static Text rendered(int indent, void (*render)(void*, Response*), void* context);
  static void write_text(Response* response, const Text& text);

  struct Entry {
    Key key;
    Text text;
  };
  std::mutex _mutex;
  Entry _entries[SLOTS];
};

template <typename Render>
void PageTextCache::write(Response* response, const Key& key, int indent, Render render) {
  Text text = find(key);
  if (text == nullptr) {
    text = rendered(
        indent, [](void* context, Response* into) { (*static_cast<Render*>(context))(into); }, &render);
    keep(key, text);
  }
  write_text(response, text);
}

}  // namespace qvprof
