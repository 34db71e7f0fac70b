// The qvprof runtime every other unit rests on: one-time start-up, fatal
// checks, levelled logs chosen per thread, per-thread slots, mutexes, threads
// started on host stacks, outcome records and the heap helpers.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

// Marks what the shared library exports; the library is built with hidden
// visibility, so only declarations inside `namespace qvprof QVPROF_API` and
// marked C entry points are visible to the host.
#define QVPROF_API __attribute__((visibility("default")))
#define QVPROF_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))

namespace qvprof QVPROF_API {

// Set by the first failed check, before it prints; later failures return silently.
extern bool aborting;
// Set at the end of init().
extern bool is_inited;

// Starts the runtime once: OS, per-thread slots, then the default log.
void init();

// Each prints one "qvprof: ..." line to standard error and aborts, unless the
// process is already aborting, in which case it returns to its caller at once.
void assert_failed(const char* expression, const char* function, const char* file, int line);
void guarantee_failed(const char* expression, const char* function, const char* file, int line);
void hit_should_not_reach_here(const char* function, const char* file, int line);
void hit_unimplemented(const char* function, const char* file, int line);

// A levelled log: lines go to standard error with the log's name as prefix
// and, bare, to the log's file when it has one. All operations act on the
// calling thread's current log (get()).
class Log {
 public:
  static const int LEVEL_FATAL = 1;
  static const int LEVEL_ERROR = 2;
  static const int LEVEL_WARN = 3;
  static const int LEVEL_INFO = 4;
  static const int LEVEL_DEBUG = 5;
  static const unsigned long NAME_SIZE = 64;

  Log(const char* name, const char* path);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const char* name() const { return _name; }
  FILE* file() const { return _file; }

  static void init();
  static Log* get();
  static void set(Log* log);
  static void set_log_level(const char* name);

  static void err(const char* format, ...) QVPROF_PRINTF(1, 2);
  static void warn(const char* format, ...) QVPROF_PRINTF(1, 2);
  static void info(const char* format, ...) QVPROF_PRINTF(1, 2);
  static void verr(const char* format, va_list args) QVPROF_PRINTF(1, 0);
  static void vwarn(const char* format, va_list args) QVPROF_PRINTF(1, 0);
  static void vinfo(const char* format, va_list args) QVPROF_PRINTF(1, 0);
  static void vmsg(const char* suffix, const char* format, va_list args) QVPROF_PRINTF(2, 0);
  static void debug(const char* where, const char* format, ...) QVPROF_PRINTF(2, 3);

  // These reach the current log's file only; 0 when it has none.
  static long print(const char* format, ...) QVPROF_PRINTF(1, 2);
  static long vprint(const char* format, va_list args) QVPROF_PRINTF(1, 0);
  static long write(const char* buffer, unsigned long length);
  static int put(const char* text);
  static int put(char c);
  static int flush();

  static int _log_level;
  static Log* _stderr;

 private:
  char _name[NAME_SIZE];
  FILE* _file;
};

// Two pointer-sized slots per thread, created zero-filled on first use and
// freed when the thread ends.
class ThreadLocal {
 public:
  static const int LOG_SLOT = 0;
  static const int DEBUG_SLOT = 1;
  static const int SLOT_COUNT = 2;

  static void init();
  static void* get(int slot);
  static void set(int slot, void* value);
  static void destroy(void* array);

  static pthread_key_t _os_key;

 private:
  static void** slots();
};

// A copy of the calling thread's debug bits, which the stream reads on every
// write: straight from the thread block (initial-exec), no look-up call.
extern __thread unsigned long t_debug_bits __attribute__((tls_model("initial-exec")));

// The calling thread's debug bits; bit 0 copies HTTP traffic into the log file.
class DebugFlag {
 public:
  static const unsigned long HTTP_CONTENT = 1;
  static unsigned long get() { return t_debug_bits; }
  static void set(unsigned long bits);
};

// A plain (non-recursive) pthread mutex whose failures are fatal.
class Mutex {
 public:
  explicit Mutex(bool initialise);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex for the life of a scope.
class MutexLocker {
 public:
  explicit MutexLocker(Mutex& mutex) : _mutex(mutex) { _mutex.lock(); }
  ~MutexLocker() { _mutex.unlock(); }
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

 private:
  Mutex& _mutex;
};

// A detached thread that runs run() on a stack the host provides.
class Thread {
 public:
  static const unsigned long DEFAULT_STACK_SIZE = 1048576;

  Thread() = default;
  virtual ~Thread();
  virtual void run() = 0;

  // Starts the thread through the host; true when it did not start (only
  // possible while the process is already aborting).
  bool start();

  unsigned long stack_size() const { return _stack_size; }
  pthread_t handle() const { return _thread; }

 protected:
  unsigned long _stack_size = DEFAULT_STACK_SIZE;
  pthread_t _thread = 0;
};

// The outcome of a fallible operation: a code (>= 0 success, possibly with a
// value such as a port; -1 failure; other negatives defined by the operation)
// and a message of at most 255 characters.
class Result {
 public:
  static const unsigned long MESSAGE_SIZE = 256;

  Result();
  explicit Result(int code);
  Result(int code, const char* format, ...) QVPROF_PRINTF(3, 4);
  Result(const Result& other);
  Result& operator=(const Result& other);

  Result& set(int code);
  Result& set(int code, const char* format, ...) QVPROF_PRINTF(3, 4);
  Result& vset(int code, const char* format, va_list args) QVPROF_PRINTF(3, 0);

  int code() const { return _code; }
  const char* message() const { return _message; }
  bool succeeded() const { return _code >= 0; }

 private:
  int _code;
  char _message[MESSAGE_SIZE];
};

// Every heap allocation of the library goes through here.
class Memory {
 public:
  static void* alloc(unsigned long size);
  // Null when count * size overflows.
  static void* calloc(unsigned long count, unsigned long size);
  static void* realloc(void* pointer, unsigned long size);
  static void* realloc(void* pointer, unsigned long old_size, unsigned long new_size);
  static void free(void* pointer);
  static void free(void* pointer, unsigned long size);

  // Returns an address aligned to `alignment` (a power of two) inside a raw
  // block that is stored through `raw` and is what must be freed; null on failure.
  static void* alloc_aligned(unsigned long size, unsigned long alignment, void** raw);
  static void* calloc_aligned(unsigned long count, unsigned long size, unsigned long alignment, void** raw);

  static void trash(void* pointer, unsigned long size, char pattern);
  static bool is_trash(const void* pointer, unsigned long size, char pattern);
};

}  // namespace QVPROF_API

// The host's start routine calls this on the new thread with the Thread object.
extern "C" QVPROF_API void* qvprof_Thread_run0(void* thread);

// Check sites name no function, only their file and line.
#define QVPROF_FUNCTION_NAME "<function name not available>"

#define guarantee(condition)                                                                            \
  do {                                                                                                  \
    if (!(condition)) ::qvprof::guarantee_failed(#condition, QVPROF_FUNCTION_NAME, __FILE__, __LINE__); \
  } while (0)

#ifdef NDEBUG
#define qvprof_assert(condition) \
  do {                           \
  } while (0)
#else
#define qvprof_assert(condition)                                                                     \
  do {                                                                                               \
    if (!(condition)) ::qvprof::assert_failed(#condition, QVPROF_FUNCTION_NAME, __FILE__, __LINE__); \
  } while (0)
#endif

#define should_not_reach_here() ::qvprof::hit_should_not_reach_here(QVPROF_FUNCTION_NAME, __FILE__, __LINE__)
#define unimplemented() ::qvprof::hit_unimplemented(QVPROF_FUNCTION_NAME, __FILE__, __LINE__)
