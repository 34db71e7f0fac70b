// Scoped lock of a pthread mutex: the only way the library holds its mutexes.
#pragma once

#include <pthread.h>

class MutexLocker {
 public:
  explicit MutexLocker(pthread_mutex_t* mutex);
  ~MutexLocker();
  MutexLocker(const MutexLocker&) = delete;
  MutexLocker& operator=(const MutexLocker&) = delete;

 private:
  pthread_mutex_t* _mutex;
};
