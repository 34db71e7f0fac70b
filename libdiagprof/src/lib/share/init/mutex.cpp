// The runtime's mutex: every pthread failure is an internal fault.
#include "init.hpp"

namespace qvprof {

Mutex::Mutex(bool initialise) {
  if (initialise) guarantee(pthread_mutex_init(&_mutex, NULL) == 0);
}

Mutex::~Mutex() { guarantee(pthread_mutex_destroy(&_mutex) == 0); }

void Mutex::lock() { guarantee(pthread_mutex_lock(&_mutex) == 0); }

void Mutex::unlock() { guarantee(pthread_mutex_unlock(&_mutex) == 0); }

}  // namespace qvprof
