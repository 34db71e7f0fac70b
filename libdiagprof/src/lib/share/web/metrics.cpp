// The metrics exposition. Process figures come from /proc/self on each
// scrape; the leak totals are summed over the tracker's sites under its lock
// without copying them; host series call their readers in registration order.
#include "web/metrics.hpp"

#include <dirent.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>

#include "io/http_response.hpp"
#include "leak/leak.hpp"
#include "web/web_server.hpp"

namespace qvprof {

namespace {

// One labelled series of a family; its reader is called with context at each scrape to give the
// value.
struct Series {
  std::string labels;  // formatted: {a="b",c="d"} or empty
  Metrics::Reader reader;
  void* context;
};

// All series under one name share that name, the help and the type. Within a family each series
// has its own formatted label text.
struct Family {
  std::string name;
  std::string help;
  bool counter;
  std::vector<Series> series;
};

// Guards the registry for registration and for scrapes. Readers run while it is held, and
// std::mutex does not allow relocking, so a reader must not register a series.
std::mutex registry_mutex;
std::vector<Family>* registry = new std::vector<Family>();  // lives as long as the process

// Backslash and newline are always escaped. A double quote is escaped only when quotes is true, as
// it is for label values. For example, help text a\b becomes a\\b.
void append_escaped(std::string* out, const char* text, bool quotes) {
  for (const char* c = text; *c != '\0'; c++) {
    if (*c == '\\')
      *out += "\\\\";
    else if (*c == '\n')
      *out += "\\n";
    else if (*c == '"' && quotes)
      *out += "\\\"";
    else
      *out += *c;
  }
}

// NaN and the infinities are spelled "NaN", "+Inf" and "-Inf". Whole numbers below 2^53 in
// magnitude print without a decimal point: 4096.0 gives "4096". Fractions and larger values use
// %.15g: 0.25 gives "0.25", 1e20 gives "1e+20".
void append_value(std::string* out, double value) {
  char text[64];
  if (isnan(value))
    snprintf(text, sizeof text, "NaN");
  else if (isinf(value))
    snprintf(text, sizeof text, value > 0 ? "+Inf" : "-Inf");
  else if (value == floor(value) && fabs(value) < 9007199254740992.0)
    snprintf(text, sizeof text, "%.0f", value);
  else
    snprintf(text, sizeof text, "%.15g", value);
  *out += text;
}

// Writes families one at a time: the HELP and TYPE lines once, then samples.
class Exposition {
 public:
  // HELP and TYPE lines for one family; they must be written before that family's samples.
  void family(const char* name, const char* help, bool counter) {
    _text += "# HELP ";
    _text += name;
    _text += ' ';
    append_escaped(&_text, help, false);
    _text += "\n# TYPE ";
    _text += name;
    _text += counter ? " counter\n" : " gauge\n";
  }
  // labels is already formatted, braces included, or empty for an unlabelled sample.
  void sample(const char* name, const std::string& labels, double value) {
    _text += name;
    _text += labels;
    _text += ' ';
    append_value(&_text, value);
    _text += '\n';
  }
  // A family with its single unlabelled sample.
  void one(const char* name, const char* help, bool counter, double value) {
    family(name, help, counter);
    sample(name, "", value);
  }
  // Returned by reference, so exposition can move the text out instead of copying it.
  std::string& text() { return _text; }

 private:
  std::string _text;
};

// Reads name and value pairs until a null entry; a name with no value ends the loop. For example,
// {"kind", "malloc", nullptr} gives {kind="malloc"}. Only values are escaped, so names must
// already be valid.
std::string formatted_labels(Metrics::Labels labels) {
  if (labels == nullptr || labels[0] == nullptr) return "";
  std::string out = "{";
  for (int i = 0; labels[i] != nullptr && labels[i + 1] != nullptr; i += 2) {
    if (i > 0) out += ',';
    out += labels[i];
    out += "=\"";
    append_escaped(&out, labels[i + 1], true);
    out += '"';
  }
  return out + "}";
}

// A null list means no labels. Each name must have a non-null value after it and be a valid label
// name. Names starting with "__" are refused.
bool valid_labels(Metrics::Labels labels) {
  if (labels == nullptr) return true;
  int i = 0;
  for (; labels[i] != nullptr; i += 2) {
    if (labels[i + 1] == nullptr || !Metrics::valid_label_name(labels[i]) || strncmp(labels[i], "__", 2) == 0)
      return false;
  }
  return true;
}

// The label text is formatted before the lock is taken. A counter's name must end in "_total":
// "requests_total" passes, "requests" is refused. A name already registered with the other type is
// refused, and so is a label set the family already has. A later series keeps the family's first
// help text. A new family goes at the end, so scrapes follow first registration.
bool add_series(const char* name, const char* help, bool counter, Metrics::Labels labels, Metrics::Reader reader,
                void* context) {
  if (!Metrics::valid_name(name) || !valid_labels(labels) || reader == nullptr || help == nullptr) return false;
  size_t length = strlen(name);
  if (counter && (length < 6 || strcmp(name + length - 6, "_total") != 0)) return false;
  std::string text = formatted_labels(labels);
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (Family& family : *registry) {
    if (family.name != name) continue;
    if (family.counter != counter) return false;
    for (const Series& s : family.series)
      if (s.labels == text) return false;
    family.series.push_back({text, reader, context});
    return true;
  }
  registry->push_back({name, help, counter, {{text, reader, context}}});
  return true;
}

// Fields of /proc/self/stat after the command name, numbered as in proc(5).
bool read_stat(unsigned long long* fields, int count) {
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'. Fields from 3 up to count-1 are filled. Entries below 3, and any after a short line,
  // keep the caller's values, which are zero here. The result is true even when fewer fields were
  // found.
  char line[2048];
  FILE* f = fopen("/proc/self/stat", "re");
  if (f == nullptr) return false;
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* at = ok ? strrchr(line, ')') : nullptr;
  if (at == nullptr) return false;
  at += 2;  // past ") "
  for (int field = 3; field < count && *at != '\0'; field++) {
    fields[field] = strtoull(at, nullptr, 10);
    // The state is a letter, not a number, so it is stored as 0.
    if (field == 3) fields[field] = 0;  // the state letter
    at = strchr(at, ' ');
    if (at == nullptr) break;
    at++;
  }
  return true;
}

// The "btime" line of /proc/stat gives the boot time in seconds since the epoch. The result is 0
// when the file or that line is missing.
unsigned long long boot_time() {
  FILE* f = fopen("/proc/stat", "re");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long btime = 0;
  while (fgets(line, sizeof line, f) != nullptr)
    if (sscanf(line, "btime %llu", &btime) == 1) break;
  fclose(f);
  return btime;
}

// Entries starting with '.' are not counted. opendir holds one descriptor of its own, so it is
// subtracted. For example, with 0, 1 and 2 open plus the directory's 3, four entries give 3. The
// result is -1 when the directory cannot be opened.
int open_descriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (struct dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') n++;
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

void process_figures(Exposition* out) {
  unsigned long long stat[25] = {};
  // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 250 + 50
  // ticks give 3.0 seconds.
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (read_stat(stat, 25)) {
    out->one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", true,
             static_cast<double>(stat[14] + stat[15]) / ticks);
    out->one("process_virtual_memory_bytes", "Virtual memory size in bytes.", false, static_cast<double>(stat[23]));
    out->one("process_resident_memory_bytes", "Resident memory size in bytes.", false,
             static_cast<double>(stat[24]) * static_cast<double>(sysconf(_SC_PAGESIZE)));
    out->one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", false,
             static_cast<double>(boot_time()) + static_cast<double>(stat[22]) / ticks);
  }
  int fds = open_descriptors();
  if (fds >= 0) out->one("process_open_fds", "Number of open file descriptors.", false, fds);
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
    out->one("process_max_fds", "Maximum number of open file descriptors.", false,
             limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur));
}

void console_figures(Exposition* out) {
  // Without a console these series are left out.
  WebServer* console = WebServer::_self;
  if (console == nullptr) return;
  HttpServer& http = console->http();
  out->one("qvprof_http_workers", "Worker threads of the console's HTTP listener.", false, http.thread_count());
  out->one("qvprof_http_idle_workers", "Worker threads waiting for a connection to become ready.", false,
           static_cast<double>(http.idle_thread_count()));
  out->one("qvprof_http_poll_entries",
           "Descriptors the listener polls: its command pipe, the listening socket and idle kept connections.", false,
           http.selector_entries());
}

// Sums of one kind's six counters and its site count.
struct KindTotals {
  // counters holds, in order: allocation count, allocated bytes, free count, freed bytes, release
  // count and released bytes.
  unsigned long sites, counters[6];
};

void add_to_totals(const LeakSiteView& site, void* context) {
  // kinds holds one slot per type starting at TYPE_MALLOC, the same range the output loop in
  // leak_figures walks.
  KindTotals& kind = static_cast<KindTotals*>(context)[site.type - Leak::TYPE_MALLOC];
  kind.sites++;
  const unsigned long figures[6] = {site.alloc_count,   site.alloc_bytes,   site.dealloc_count,
                                    site.dealloc_bytes, site.release_count, site.release_bytes};
  for (int i = 0; i < 6; i++) kind.counters[i] += figures[i];
}

// One row of the leak table. Each family is written with one sample per kind, and the value comes
// from that kind's totals.
struct LeakFamily {
  const char* name;
  const char* help;
  bool counter;
  double (*value)(const KindTotals& kind);
};

// Live bytes are allocated minus freed minus released: 1000 allocated, 300 freed and 200 released
// give 500. Live allocations are allocation count minus free count.
const LeakFamily LEAK_FAMILIES[] = {
    {"qvprof_leak_sites", "Allocation sites recorded.", false, [](const KindTotals& k) { return double(k.sites); }},
    {"qvprof_leak_allocations_total", "Allocations recorded.", true,
     [](const KindTotals& k) { return double(k.counters[0]); }},
    {"qvprof_leak_allocated_bytes_total", "Bytes allocated.", true,
     [](const KindTotals& k) { return double(k.counters[1]); }},
    {"qvprof_leak_frees_total", "Frees and unmaps of recorded allocations.", true,
     [](const KindTotals& k) { return double(k.counters[2]); }},
    {"qvprof_leak_freed_bytes_total", "Bytes freed or unmapped.", true,
     [](const KindTotals& k) { return double(k.counters[3]); }},
    {"qvprof_leak_released_bytes_total", "Bytes of pages released without an unmap.", true,
     [](const KindTotals& k) { return double(k.counters[5]); }},
    {"qvprof_leak_live_bytes", "Bytes allocated and not yet freed.", false,
     [](const KindTotals& k) { return double(k.counters[1] - k.counters[3] - k.counters[5]); }},
    {"qvprof_leak_live_allocations", "Allocations not yet freed.", false,
     [](const KindTotals& k) { return double(k.counters[0] - k.counters[2]); }},
};

void leak_figures(Exposition* out) {
  // The flag is read with acquire ordering. While tracking is off, only the flag is written.
  bool enabled = __atomic_load_n(&Leak::_enabled, __ATOMIC_ACQUIRE);
  out->one("qvprof_leak_tracking_enabled", "1 while native leak tracking records.", false, enabled ? 1 : 0);
  if (!enabled) return;
  KindTotals kinds[3] = {};
  {
    MutexLocker locker(Leak::_lock);
    // Sites are summed under the tracker's lock into the local totals. If the visit fails, this
    // scrape has no leak series beyond the flag.
    if (!Leak::visit_sites(Leak::TYPE_ALL, 0, add_to_totals, kinds)) return;
  }
  out->one("qvprof_leak_sample_bytes", "Bytes between sampled allocations; 0 when every allocation is recorded.", false,
           static_cast<double>(Leak::sample_bytes()));
  // Ordered by family, then by kind: each family's HELP and TYPE appear once, followed by one
  // sample per kind, labelled kind="<type name>".
  for (const LeakFamily& family : LEAK_FAMILIES) {
    out->family(family.name, family.help, family.counter);
    for (int t = Leak::TYPE_MALLOC; t <= Leak::TYPE_MMAP_4K; t++) {
      // Null-terminated, as formatted_labels expects.
      const char* labels[] = {"kind", Leak::type_to_name(t), nullptr};
      out->sample(family.name, formatted_labels(labels), family.value(kinds[t - Leak::TYPE_MALLOC]));
    }
  }
}

}  // namespace

// The first character must not be a digit, and every character must be a letter, digit, '_' or
// ':'. "a:b_1" passes; "1a" and "" do not.
bool Metrics::valid_name(const char* name) {
  if (name == nullptr || *name == '\0' || isdigit(static_cast<unsigned char>(*name))) return false;
  for (const char* c = name; *c != '\0'; c++)
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != ':') return false;
  return true;
}

// Label names are the same as metric names but without ':'.
bool Metrics::valid_label_name(const char* name) { return valid_name(name) && strchr(name, ':') == nullptr; }

bool Metrics::add_gauge(const char* name, const char* help, Labels labels, Reader reader, void* context) {
  return add_series(name, help, false, labels, reader, context);
}

bool Metrics::add_counter(const char* name, const char* help, Labels labels, Reader reader, void* context) {
  return add_series(name, help, true, labels, reader, context);
}

// Series always come in this order: process figures, console figures, leak figures, then the
// registered families in registration order. The built-in figures are written before the registry
// lock is taken. Readers are called while it is held.
std::string Metrics::exposition() {
  Exposition out;
  process_figures(&out);
  console_figures(&out);
  leak_figures(&out);
  std::lock_guard<std::mutex> lock(registry_mutex);
  for (const Family& family : *registry) {
    out.family(family.name.c_str(), family.help.c_str(), family.counter);
    for (const Series& s : family.series) out.sample(family.name.c_str(), s.labels, s.reader(s.context));
  }
  return std::move(out.text());
}

void MetricsServlet::service(Request*, Response* response) {
  std::string text = Metrics::exposition();
  // The whole text is built before anything is sent, so its length goes in the header. The content
  // type names the text exposition format, version 0.0.4.
  response->ok("text/plain; version=0.0.4; charset=utf-8", static_cast<long>(text.size()));
  response->end_header();
  response->write(text.data(), text.size());
}

}  // namespace qvprof
