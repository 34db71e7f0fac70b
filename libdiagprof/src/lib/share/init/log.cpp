// Levelled logs: standard error with the log's name as prefix, and the bare
// message in the current log's file when it has one.
#include "init.hpp"

#include <errno.h>
#include <string.h>
#include <strings.h>

namespace qvprof {

// Levels are compared with `<`, so a higher level is more verbose: err prints only while the level
// is at least LEVEL_ERROR, and debug only at LEVEL_DEBUG.
int Log::_log_level = Log::LEVEL_INFO;
// Fallback log that init creates. get returns it before the runtime is up and for threads with no
// log of their own; while it is still null, name_of falls back to DEFAULT_NAME and current_file to
// no file.
Log* Log::_stderr = nullptr;

namespace {

const char* const DEFAULT_NAME = "qvprof";

// The null check lets messages be printed even when get has no log to return.
const char* name_of(const Log* log) { return log != nullptr ? log->name() : DEFAULT_NAME; }

FILE* current_file() {
  Log* log = Log::get();
  return log != nullptr ? log->file() : nullptr;
}

// Graphic or white space in the C locale, independent of the process locale.
bool is_printable(unsigned char c) { return (c >= 0x21 && c <= 0x7e) || c == ' ' || (c >= '\t' && c <= '\r'); }

// The message and a newline into the current log's file, if any.
void to_file(const char* format, va_list args) {
  FILE* file = current_file();
  // Without a file, the message appears on standard error only.
  if (file == nullptr) return;
  vfprintf(file, format, args);
  fputc('\n', file);
}

}  // namespace

Log::Log(const char* name, const char* path) : _file(nullptr) {
  // A null name becomes empty, and a long one is cut to fit `_name`.
  snprintf(_name, sizeof(_name), "%s", name != nullptr ? name : "");
  // Without a path, `_file` stays null and every output of this log goes to standard error alone.
  if (path == nullptr || path[0] == '\0') return;
  _file = fopen(path, "w");
  if (_file == nullptr) {
    char reason[128];
    // The failure is reported through the calling thread's current log, not this one, and this log
    // stays without a file.
    warn("Unable to enable logging to %s (%s)", path, strerror_r(errno, reason, sizeof(reason)));
  }
}

Log::~Log() {
  // The standard streams are left open; only a file of its own is closed.
  if (_file != nullptr && _file != stdout && _file != stderr) fclose(_file);
}

void Log::init() { _stderr = new Log(DEFAULT_NAME, nullptr); }

Log* Log::get() {
  // Before init has published is_inited, the thread-local key may not exist yet. The acquire load
  // pairs with the release store in init.
  if (!__atomic_load_n(&is_inited, __ATOMIC_ACQUIRE)) return _stderr;
  // Null when the thread set no log, or when its slot array could not be allocated.
  Log* log = static_cast<Log*>(ThreadLocal::get(ThreadLocal::LOG_SLOT));
  return log != nullptr ? log : _stderr;
}

void Log::set(Log* log) { ThreadLocal::set(ThreadLocal::LOG_SLOT, log); }

void Log::set_log_level(const char* name) {
  static const char* const names[] = {"fatal", "error", "warn", "info", "debug"};
  // Reset first, so a null or unknown name leaves LEVEL_INFO. Names are matched without case
  // against names[level - 1]; for example "WARN" selects LEVEL_WARN.
  _log_level = LEVEL_INFO;
  for (int level = LEVEL_FATAL; level <= LEVEL_DEBUG; level++)
    if (name != nullptr && strcasecmp(name, names[level - 1]) == 0) _log_level = level;
}

void Log::err(const char* format, ...) {
  if (_log_level < LEVEL_ERROR) return;
  va_list args;
  va_start(args, format);
  verr(format, args);
  va_end(args);
}

void Log::warn(const char* format, ...) {
  if (_log_level < LEVEL_WARN) return;
  va_list args;
  va_start(args, format);
  vwarn(format, args);
  va_end(args);
}

void Log::info(const char* format, ...) {
  if (_log_level < LEVEL_INFO) return;
  va_list args;
  va_start(args, format);
  vinfo(format, args);
  va_end(args);
}

void Log::verr(const char* format, va_list args) { vmsg(" error", format, args); }

void Log::vwarn(const char* format, va_list args) { vmsg(" warning", format, args); }

void Log::vinfo(const char* format, va_list args) { vmsg("", format, args); }

void Log::vmsg(const char* suffix, const char* format, va_list args) {
  // vfprintf consumes `args`, so the copy is what feeds the file. On standard error the line reads
  // like "qvprof warning: message".
  va_list copy;
  va_copy(copy, args);
  fprintf(stderr, "%s%s: ", name_of(get()), suffix);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  to_file(format, copy);
  va_end(copy);
}

void Log::debug(const char* where, const char* format, ...) {
  if (_log_level < LEVEL_DEBUG) return;
  va_list args, copy;
  va_start(args, format);
  va_copy(copy, args);
  // Only the low 16 bits of the thread id are kept; for example an id ending in 0xc700 prints as
  // <50944>.
  unsigned long thread = static_cast<unsigned long>(pthread_self()) & 0xffff;
  fprintf(stderr, "%s <%lu> [%s]: ", name_of(get()), thread, where);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  to_file(format, copy);
  va_end(copy);
  va_end(args);
}

long Log::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  long written = vprint(format, args);
  va_end(args);
  return written;
}

// print output goes to the file only, never to standard error, and gives 0 when there is no file.
long Log::vprint(const char* format, va_list args) {
  FILE* file = current_file();
  return file != nullptr ? vfprintf(file, format, args) : 0;
}

// Bytes that are not printable become '?'. They are copied in chunks of 256, so 600 bytes go out
// as 256, 256 and 88.
long Log::write(const char* buffer, unsigned long length) {
  FILE* file = current_file();
  if (file == nullptr || length == 0) return 0;
  char chunk[256];
  for (unsigned long done = 0; done < length;) {
    unsigned long n = length - done < sizeof(chunk) ? length - done : sizeof(chunk);
    for (unsigned long i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(buffer[done + i]);
      chunk[i] = is_printable(c) ? static_cast<char>(c) : '?';
    }
    // A short write fails the whole call with -1, though earlier chunks are already in the file.
    if (fwrite(chunk, 1, n, file) != n) return -1;
    done += n;
  }
  return static_cast<long>(length);
}

int Log::put(const char* text) {
  // put and flush also touch only the file, and give 0 when there is none.
  FILE* file = current_file();
  return file != nullptr ? fputs(text, file) : 0;
}

int Log::put(char c) {
  FILE* file = current_file();
  return file != nullptr ? fputc(c, file) : 0;
}

int Log::flush() {
  FILE* file = current_file();
  return file != nullptr ? fflush(file) : 0;
}

}  // namespace qvprof
