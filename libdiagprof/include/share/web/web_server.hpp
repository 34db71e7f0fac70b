// The diagnostics console: two listeners in front of a security servlet and
// the page directory, a menu of categories, and the framing every page gets
// (server, request, session, process and menu header before the content).
// The host creates the one console with init() and adds its own pages.
#pragma once

#include "io/http_server.hpp"
#include "io/servlet.hpp"
#include "web/page_text_cache.hpp"

namespace qvprof QVPROF_API {

class Authenticator;
class SecurityServlet;
class WebServer;

// A servlet flag: the page changes the process's state when fetched with
// GET, so the console refuses it to requests a browser marks as cross-site.
constexpr int SERVLET_CHANGES_STATE = 2;

// Declares a servlet that cannot set the flag itself (such as the abort page)
// as one that changes state.
class StateChangingServlet : public Servlet {
 public:
  explicit StateChangingServlet(Servlet* inner)
      : Servlet(inner->flags() | SERVLET_CHANGES_STATE, inner->required_privilege()), _inner(inner) {}
  void pre_service(Request* request, Response* response) override { _inner->pre_service(request, response); }
  void service(Request* request, Response* response) override { _inner->service(request, response); }
  void post_service(Request* request, Response* response) override { _inner->post_service(request, response); }

 private:
  Servlet* _inner;
};

// A console page: the console frames it and the inner servlet writes the
// content. Flags and required privilege are the inner servlet's.
class WebServlet : public Servlet {
 public:
  WebServlet(WebServer* console, const char* category, const char* title, const char* stylesheet, Servlet* inner)
      : Servlet(inner->flags(), inner->required_privilege()),
        _console(console),
        _category(category),
        _title(title),
        _stylesheet(stylesheet),
        _inner(inner) {}

  // Remembers the view parameters as cookies, then the inner servlet's.
  void pre_service(Request* request, Response* response) override;
  void service(Request* request, Response* response) override;
  void post_service(Request* request, Response* response) override;
  // Writes an "error" element with the formatted text.
  static void err(Response* response, const char* format, ...) QVPROF_PRINTF(2, 3);

  const char* category() const { return _category; }
  const char* title() const { return _title; }
  const char* stylesheet() const { return _stylesheet; }
  Servlet* inner() const { return _inner; }

 private:
  WebServer* _console;
  const char* _category;
  const char* _title;
  const char* _stylesheet;
  Servlet* _inner;
};

class WebServer {
 public:
  // The listener's own size: a name that fits here is never cut there.
  static constexpr unsigned long INTERFACE_SIZE = HttpServer::INTERFACE_SIZE;
  static constexpr int MAX_CATEGORIES = 16;
  static constexpr int MAX_SUBCATEGORIES = 32;
  static constexpr int MAX_ACTIONS = 32;
  static constexpr unsigned long MAX_URL_LENGTH = 255;
  // Bit 0 of the loading flags: the host's own pages are in place.
  static constexpr unsigned int LOADING_DONE = 1;

  struct Addr {
    char _interface[INTERFACE_SIZE];
    int _port;  // -1: do not listen
  };

  // Filled by the host; the constructor sets the defaults.
  struct Config {
    Config();
    char _build[64];
    char _change_list[64];
    char _copyright[128];
    char _product_name[64];
    char _abbreviation[8];
    Addr _http;
    Addr _https;
    char _authentication[256];
    char _authorization[256];
    char _log_file[4096];
    char _config_dir[4096];
    unsigned long long _max_response_size;
    unsigned long long _debug_flags;
    // Where start_nodra_webserver listens; 127.0.0.1 unless the host opens
    // it to another interface on purpose.
    char _nodra_interface[INTERFACE_SIZE];
    // Whether "/breakpoint" (which ends the process) is served at all.
    bool _breakpoint = true;
  };

  struct Subcategory {
    const char* _title;
    const char* _path;
    const Servlet* _servlet;
  };

  struct Category {
    const char* _title;
    Subcategory _subcategories[MAX_SUBCATEGORIES];
    int _count;
    bool requires_quovell_engineer_access() const;
  };

  // Runs the runtime's start-up, creates the console and registers the
  // standard pages; there is only ever one (_self).
  static WebServer* init(const Config& config, Result& result);
  // A console with the login pages, started when the configuration names a port.
  static WebServer* create(const Config& config, Result& result);

  // The library's own pages and their menu entries (init calls it).
  void register_standard_pages();

  void start(const Addr& http, const Addr& https, const char* authentication, const char* authorization, bool retry,
             Result& result);
  void stop(Result& result);

  void add_servlet(const char* path, Servlet* servlet);
  void add_web_servlet(const char* path, const char* category, const char* title, const char* stylesheet,
                       Servlet* servlet);
  void set_detach_callback(void (*f)(void*), void* arg);
  void done_loading();

  // Page framing.
  void to_xml(Request* request, Response* response);
  void begin_xml_response(Request* request, Response* response, const char* stylesheet);
  void begin_response(Request* request, Response* response, WebServlet* servlet);
  void end_response(Request* request, Response* response);
  void end_xml_response(Request*, Response*) {}

  // What the security servlet and the login pages call.
  // The request's page when every check passed, else null after answering
  // with the refusal.
  Servlet* admitted_page(Request* request, Response* response, ServletSet* directory);
  void service_login(Request* request, Response* response);
  void service_logout(Request* request, Response* response);
  void service_details(Request* request, Response* response);

  // A hook for code that wants to hear of start and stop; empty here.
  void state_may_have_changed() {}

  Log* log() { return &_log; }
  unsigned long debug_flags() const { return _debug_flags; }
  const char* config_dir() const { return _config_dir; }
  unsigned int loading_flags() const { return _loading_flags; }
  HttpServer& http() { return _http; }
  HttpServer& https() { return _https; }
  ServletSet* directory() { return &_directory; }
  const Authenticator* authenticator() const { return _authenticator; }
  const char* nodra_interface() const { return _nodra_interface; }

  static WebServer* _self;

 private:
  explicit WebServer(const Config& config);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  void log_start_result(const Result& result);
  bool listening(Result& result);
  bool init_authenticator(const char* authentication, const char* authorization, Result& result);
  Category* find_or_add_category(const char* title);
  int copy_menu(Category* menu);
  void render_menu(int user_type, const WebServlet* servlet, Response* response);
  void write_server_facts(Request* request, Response* response);
  void write_server(Request* request, Response* response);
  void write_request(Request* request, Response* response, const char* url);
  void write_process(Response* response);
  void write_actions(Response* response);
  void write_menu(Request* request, Response* response, const WebServlet* servlet);
  Servlet* checked_page(Request* request, Response* response, ServletSet* directory);
  bool refuses_host(Request* request);
  bool lacks_intent(Request* request);
  const Addr* listener_address(const Request* request);

  Log _log;
  char _build[64];
  char _change_list[64];
  char _copyright[128];
  char _product_name[64];
  char _abbreviation[8];
  char _config_dir[4096];
  unsigned long _debug_flags;
  unsigned long long _created_us;
  Mutex _mutex;
  Authenticator* _authenticator;
  // Made before the listeners, whose root it is.
  SecurityServlet* _security;
  HttpServer _http;
  HttpServer _https;
  int _state;
  Addr _http_addr;
  Addr _https_addr;
  unsigned int _loading_flags;
  Mutex _menu_mutex;
  ServletSet _directory;
  Category _categories[MAX_CATEGORIES];
  int _category_count;
  // Counts the pages and actions added, for the texts rendered from them.
  unsigned long _pages_changes;
  PageTextCache _page_texts;
  // The paths of state-changing pages, in the order they were added.
  const char* _actions[MAX_ACTIONS];
  int _action_count;
  char _nodra_interface[INTERFACE_SIZE];
  bool _breakpoint;
};

// Switches the calling thread to the console's log and debug flags for the
// life of the scope.
class ContextMark {
 public:
  explicit ContextMark(WebServer* console);
  ~ContextMark();
  ContextMark(const ContextMark&) = delete;
  ContextMark& operator=(const ContextMark&) = delete;

 private:
  Log* _saved_log;
  unsigned long _saved_debug_flags;
};

// Tells the console, when the scope ends, that its state may have changed.
class StateMayChange {
 public:
  explicit StateMayChange(WebServer* console) : _console(console) {}
  ~StateMayChange() { _console->state_may_have_changed(); }
  StateMayChange(const StateMayChange&) = delete;
  StateMayChange& operator=(const StateMayChange&) = delete;

 private:
  WebServer* _console;
};

// Start the console's "http" listener on `port` (0: any free port) for
// every request at level 9 with engineering access; the port, or -1.
int start_nodra_webserver(int port);
// Stops both listeners; -1 when the console never started.
int stop_nodra_webserver();

}  // namespace QVPROF_API
