// The console's life: creation with its login pages, the standard pages,
// starting and stopping the two listeners, and the page directory.
#include "web/web_server.hpp"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <string>

#include "io/http_stream.hpp"
#include "leak/leak_pages.hpp"
#include "security/authenticator.hpp"
#include "servlets/console_pages.hpp"
#include "web/metrics.hpp"
#include "web/security_servlet.hpp"

namespace qvprof {

// Set by init only after create and the standard pages are done; init's guarantee refuses a second
// console while this is non-null.
WebServer* WebServer::_self = nullptr;

namespace {

// snprintf with "%s" cuts text that does not fit and terminates it within size; a null source
// gives an empty string.
void copy_text(char* to, unsigned long size, const char* from) {
  snprintf(to, size, "%s", from != nullptr ? from : "");
}

void set_addr(WebServer::Addr& addr, const char* interface, int port) {
  copy_text(addr._interface, sizeof addr._interface, interface);
  addr._port = port;
}

// Microseconds since the epoch, e.g. 2 s and 500000 µs give 2500000; stored as the creation time
// that the page's uptime is measured from.
unsigned long long now_us() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + now.tv_usec;
}

}  // namespace

// Defaults: a 16777216-byte (16 MiB) response limit, no debug bits, authentication off, and both
// ports at -1, which means that listener is not started.
WebServer::Config::Config() : _max_response_size(16777216), _debug_flags(0) {
  copy_text(_build, sizeof _build, "0.0.0.0");
  copy_text(_change_list, sizeof _change_list, "0");
  copy_text(_copyright, sizeof _copyright, "Copyright (c) Quovell. All rights reserved.");
  copy_text(_product_name, sizeof _product_name, "Quovell Scryvo");
  copy_text(_abbreviation, sizeof _abbreviation, "Nodra");
  set_addr(_http, "0.0.0.0", -1);
  set_addr(_https, "0.0.0.0", -1);
  copy_text(_authentication, sizeof _authentication, "off");
  copy_text(_authorization, sizeof _authorization, "9");
  _log_file[0] = '\0';
  _config_dir[0] = '\0';
  copy_text(_nodra_interface, sizeof _nodra_interface, "127.0.0.1");
}

WebServer::WebServer(const Config& config)
    : _log(config._abbreviation, config._log_file[0] != '\0' ? config._log_file : nullptr),
      _debug_flags(config._debug_flags),
      _created_us(now_us()),
      _mutex(true),
      _authenticator(new Authenticator("off", "9", _config_dir)),
      _security(new SecurityServlet(this, &_directory)),
      _http(Server::HTTP, _security),
      _https(Server::HTTP, _security),
      _state(0),
      _loading_flags(0),
      _menu_mutex(true),
      _categories(),
      _category_count(0),
      _pages_changes(0),
      _page_texts(),
      _actions(),
      _action_count(0),
      _breakpoint(config._breakpoint) {
  copy_text(_build, sizeof _build, config._build);
  copy_text(_change_list, sizeof _change_list, config._change_list);
  copy_text(_copyright, sizeof _copyright, config._copyright);
  copy_text(_product_name, sizeof _product_name, config._product_name);
  copy_text(_abbreviation, sizeof _abbreviation, config._abbreviation);
  copy_text(_config_dir, sizeof _config_dir, config._config_dir);
  copy_text(_nodra_interface, sizeof _nodra_interface, config._nodra_interface);
  // The recorded listener addresses start empty with port -1; start overwrites them with the
  // addresses it is given.
  set_addr(_http_addr, "", -1);
  set_addr(_https_addr, "", -1);
}

// The console lives as long as the process.
WebServer::~WebServer() { unimplemented(); }

// The runtime's init runs only when the host has not run it, since a second qvprof::init fails its
// own guarantee and aborts.
WebServer* WebServer::init(const Config& config, Result& result) {
  guarantee(!_self);
  if (!is_inited) qvprof::init();  // the host may have started the runtime itself
  WebServer* console = create(config, result);
  console->register_standard_pages();
  _self = console;
  return console;
}

WebServer* WebServer::create(const Config& config, Result& result) {
  WebServer* console = new WebServer(config);
  // Until create returns, this thread logs to the console's log with its debug bits, so messages
  // from start land there.
  ContextMark mark(console);
  console->add_servlet("/login", new LoginServlet(console));
  console->add_servlet("/process_login", new ProcessLoginServlet(console));
  console->add_servlet("/process_logout", new ProcessLogoutServlet(console));
  // Limits under 1048576 bytes leave the stream's setting alone; larger ones are passed in whole
  // MiB, e.g. 16777216 >> 20 = 16.
  if (config._max_response_size >= 1048576) {
    HttpStream::setNodraMaxResponseSizeMB(config._max_response_size >> 20);
  }
  result.set(0);
  // Listeners start, with background retry, only when a port is 0 or above; otherwise result keeps
  // code 0.
  if (config._http._port >= 0 || config._https._port >= 0) {
    console->start(config._http, config._https, config._authentication, config._authorization, true, result);
    console->log_start_result(result);
  }
  return console;
}

// Successful starts log at info and code -1 at error; any other negative code logs nothing.
void WebServer::log_start_result(const Result& result) {
  if (result.code() >= 0) {
    Log::info("%s.", result.message());
  } else if (result.code() == -1) {
    Log::err("%s.", result.message());
  }
}

void WebServer::register_standard_pages() {
  // Registered only when the configuration's breakpoint setting is on.
  if (_breakpoint) add_servlet("/breakpoint", new StateChangingServlet(new AbortServlet()));
  add_web_servlet("/config/process", "Overview", "Configuration", "shared", new ProcessConfigurationServlet());
  add_web_servlet("/config/environment_variables", "Overview", "Environment variables", "shared",
                  new EnvironmentVariablesServlet());
  register_leak_pages(this);
  add_servlet("/metrics", new MetricsServlet());
  add_web_servlet("/web_server", "Quovell Support", "Web server", "shared", new DetailsServlet(this));
}

// True (with the listener's state message) when either listener listens.
bool WebServer::listening(Result& result) {
  // The first listener whose state code is 0 or more decides; its message is copied into result
  // with code -1, which start then returns to its caller unchanged.
  HttpServer* listeners[] = {&_http, &_https};
  for (HttpServer* listener : listeners) {
    Result state;
    listener->state(state);
    if (state.code() >= 0) {
      result = Result(-1, "%s", state.message());
      return true;
    }
  }
  return false;
}

// Applies the settings to the authenticator. A refused start puts the
// previous settings back, so a listener still retrying its port in the
// background never serves requests under settings that were refused.
bool WebServer::init_authenticator(const char* authentication, const char* authorization, Result& result) {
  // Copied into strings before init changes the authenticator, so the old settings can be put back
  // on refusal.
  std::string previous_authentication = _authenticator->authentication();
  std::string previous_authorization = _authenticator->authorization();
  _authenticator->init(authentication, authorization, result);
  // Authentication counts as on when its name is anything but "off" in any case, or when the
  // authenticator reports it enabled.
  bool enabled =
      strcasecmp(_authenticator->authentication(), "off") != 0 || _authenticator->is_authentication_enabled();
  // Only a successful init that leaves authentication off is accepted; success with it on becomes
  // code -1, and any nonzero code, positive too, is a refusal.
  if (result.code() == 0 && !enabled) return true;
  if (result.code() == 0) {
    // Logins need an encrypted channel, which this build does not provide.
    result.set(-1, "OpenSSL is not supported");
  }
  Result ignored;
  _authenticator->init(previous_authentication.c_str(), previous_authorization.c_str(), ignored);
  return false;
}

void WebServer::start(const Addr& http, const Addr& https, const char* authentication, const char* authorization,
                      bool retry, Result& result) {
  MutexLocker lock(_mutex);
  StateMayChange change(this);
  if (http._port < 0 && https._port < 0) {
    result.set(-1, "No port specified");
    return;
  }
  // A start while a listener already listens returns that listener's message with code -1 and
  // changes nothing else.
  if (_state != 0 && listening(result)) return;
  if (!init_authenticator(authentication, authorization, result)) return;
  // _state marks that a start got past its checks, which stop requires.
  _state = 1;
  Privilege privilege = _authenticator->unauthenticated_privilege();
  // Each address is recorded before its listener starts: a port retried in
  // the background may begin to listen after this call has returned, and the
  // host check must know the interface by then.
  _http_addr = http;
  // A negative port leaves that listener unstarted; a failing HTTP start returns before the HTTPS
  // address is recorded.
  if (http._port >= 0) {
    _http.start(http._interface, http._port, privilege, retry, result);
    if (result.code() < 0) return;
  }
  _https_addr = https;
  if (https._port >= 0) {
    _https.start(https._interface, https._port, privilege, retry, result);
    if (result.code() < 0) {
      Result ignored;
      _https.stop(ignored);
      return;
    }
  }
}

void WebServer::stop(Result& result) {
  MutexLocker lock(_mutex);
  StateMayChange change(this);
  if (_state == 0) {
    result.set(-1, "Never started");
    return;
  }
  // A listener that was not listening has nothing to report when the other
  // one stopped.
  bool http_listening = _http.fd() >= 0;
  bool https_listening = _https.fd() >= 0;
  Result http_result;
  Result https_result;
  _http.stop(http_result);
  _https.stop(https_result);
  // E.g. only HTTPS listening: result is https_result. When both or neither listened, the HTTP
  // result is reported unless its code is 0.
  if (http_listening != https_listening) {
    result = http_listening ? http_result : https_result;
  } else {
    result = http_result.code() != 0 ? http_result : https_result;
  }
}

// Every servlet joins the directory; one flagged as changing state also joins the action list,
// once per path. The path pointer itself is stored, so its text must outlive the console. The
// release bump of _pages_changes changes the key that write_actions reads with acquire order, so
// cached action text is rebuilt; it is bumped even when the list is full and the path is left out.
void WebServer::add_servlet(const char* path, Servlet* servlet) {
  MutexLocker lock(_menu_mutex);
  _directory.add(path, servlet);
  if ((servlet->flags() & SERVLET_CHANGES_STATE) == 0) return;
  for (int i = 0; i < _action_count; i++) {
    if (strcmp(_actions[i], path) == 0) return;
  }
  if (_action_count < MAX_ACTIONS) _actions[_action_count++] = path;
  __atomic_add_fetch(&_pages_changes, 1, __ATOMIC_RELEASE);
}

void WebServer::set_detach_callback(void (*f)(void*), void* arg) {
  // Both listeners get the same callback and argument.
  _http.set_detach_callback(f, arg);
  _https.set_detach_callback(f, arg);
}

void WebServer::done_loading() {
  MutexLocker lock(_mutex);
  _loading_flags |= LOADING_DONE;
}

void WebServer::service_details(Request*, Response* response) {
  // Only the HTTP listener's details are written, under the console mutex.
  MutexLocker lock(_mutex);
  _http.to_xml(response);
}

// Saves the calling thread's current log and debug bits and installs the console's; the destructor
// puts the saved ones back.
ContextMark::ContextMark(WebServer* console) : _saved_log(Log::get()), _saved_debug_flags(DebugFlag::get()) {
  Log::set(console->log());
  DebugFlag::set(console->debug_flags());
}

ContextMark::~ContextMark() {
  Log::set(_saved_log);
  DebugFlag::set(_saved_debug_flags);
}

}  // namespace qvprof
