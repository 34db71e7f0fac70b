/*
 * Locks in the constructor and unlocks in the destructor. Either pthread failure is fatal.
 */
#include "utils/mutex_locker.hpp"

#include "utils/log.hpp"

MutexLocker::MutexLocker(pthread_mutex_t* mutex) : _mutex(mutex) {
  if (pthread_mutex_lock(_mutex) != 0) QV_FATAL("Failed to acquire lock in MutexLocker");
}

MutexLocker::~MutexLocker() {
  if (pthread_mutex_unlock(_mutex) != 0) QV_FATAL("Failed to release lock in MutexLocker");
}
