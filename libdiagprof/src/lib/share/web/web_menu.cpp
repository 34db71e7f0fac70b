// The console's menu: categories of page titles in the order they were
// added, each entry a page of the directory, and the menu as every page's
// header shows it to the session (the feature table hides some entries).
#include <string.h>

#include "io/xml.hpp"
#include "security/features.hpp"
#include "web/web_server.hpp"

namespace qvprof {

namespace {

bool same_text(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }

}  // namespace

WebServer::Category* WebServer::find_or_add_category(const char* title) {
  for (int i = 0; i < _category_count; i++) {
    if (strcmp(_categories[i]._title, title) == 0) return &_categories[i];
  }
  if (_category_count == MAX_CATEGORIES) return nullptr;
  Category* category = &_categories[_category_count++];
  category->_title = title;
  category->_count = 0;
  return category;
}

void WebServer::add_web_servlet(const char* path, const char* category, const char* title, const char* stylesheet,
                                Servlet* servlet) {
  WebServlet* page = new WebServlet(this, category, title, stylesheet, servlet);
  MutexLocker lock(_menu_mutex);
  __atomic_add_fetch(&_pages_changes, 1, __ATOMIC_RELEASE);
  _directory.add(path, page);
  Category* entry = find_or_add_category(category);
  if (entry == nullptr) return;
  for (int i = 0; i < entry->_count; i++) {
    if (strcmp(entry->_subcategories[i]._title, title) == 0) return;
  }
  if (entry->_count == MAX_SUBCATEGORIES) return;
  entry->_subcategories[entry->_count++] = Subcategory{title, path, page};
}

int WebServer::copy_menu(Category* menu) {
  MutexLocker lock(_menu_mutex);
  memcpy(menu, _categories, sizeof(Category) * _category_count);
  return _category_count;
}

bool WebServer::Category::requires_quovell_engineer_access() const {
  for (int i = 0; i < _count; i++) {
    if (_subcategories[i]._servlet->required_privilege().has_engineering_access()) return true;
  }
  return false;
}

// The menu of a page for a user type is rendered once, from a copy made
// under the menu's mutex, and written again while neither the pages nor the
// feature permissions change.
void WebServer::write_menu(Request* request, Response* response, const WebServlet* servlet) {
  int user_type = feature_user_type(request);
  int indent = response->indention_level();
  PageTextCache::Key key = {{reinterpret_cast<unsigned long>(servlet), static_cast<unsigned long>(user_type),
                             static_cast<unsigned long>(indent), __atomic_load_n(&_pages_changes, __ATOMIC_ACQUIRE),
                             feature_permission_changes(), 0}};
  _page_texts.write(response, key, indent, [&](Response* into) { render_menu(user_type, servlet, into); });
}

void WebServer::render_menu(int user_type, const WebServlet* servlet, Response* response) {
  Category menu[MAX_CATEGORIES];
  int count = copy_menu(menu);
  Xml categories(response, "categories");
  for (int i = 0; i < count; i++) {
    const Category& category = menu[i];
    if (feature_restricted_for(category._title, FEATURE_USAGE_TAB, user_type)) continue;
    bool active = same_text(category._title, servlet->category());
    Xml element(response, "category");
    Xml::leaf(response, "name", category._title);
    Xml::leaf(response, "active", active ? "yes" : "no");
    Xml subcategories(response, "subcategories");
    for (int j = 0; j < category._count; j++) {
      const Subcategory& sub = category._subcategories[j];
      if (feature_restricted_for(sub._title, FEATURE_USAGE_SUBTAB, user_type)) continue;
      Xml subcategory(response, "subcategory");
      Xml::leaf(response, "name", sub._title);
      Xml::leaf(response, "active", active && same_text(sub._title, servlet->title()) ? "yes" : "no");
      Xml::leaf(response, "href", sub._path);
    }
  }
}

}  // namespace qvprof
