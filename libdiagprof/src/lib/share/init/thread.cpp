// Threads of the library run detached on stacks the host provides: the host
// start routine preRun switches to the stack and calls qvprof_Thread_run0.
#include "init.hpp"

#include <stdint.h>
#include <stdlib.h>

#include "host.hpp"

namespace qvprof {

namespace {

// Detached, with the object's stack size. False when a step failed while the
// process was already aborting.
bool init_attributes(pthread_attr_t* attributes, unsigned long stack_size) {
  int err = pthread_attr_init(attributes);
  guarantee(err == 0);
  if (err != 0) return false;
  err = pthread_attr_setdetachstate(attributes, PTHREAD_CREATE_DETACHED);
  guarantee(err == 0);
  if (err == 0) {
    err = pthread_attr_setstacksize(attributes, stack_size);
    guarantee(err == 0);
  }
  if (err != 0) pthread_attr_destroy(attributes);
  return err == 0;
}

// The host stack and the start block, then pthread_create; false when a
// step failed (the process is then already aborting).
bool create(pthread_t* handle, pthread_attr_t* attributes, Thread* thread) {
  void* thread_stack = thread_stack_create();
  guarantee(thread_stack != NULL);
  if (thread_stack == NULL) return false;
  guarantee(is_in_thread_stack_region((intptr_t)thread_stack));
  void** th_args = static_cast<void**>(malloc(3 * sizeof(void*)));
  guarantee(th_args != NULL);
  if (th_args == NULL || aborting) return false;
  th_args[0] = reinterpret_cast<void*>(qvprof_Thread_run0);
  th_args[1] = thread;
  th_args[2] = thread_stack;
  int err = pthread_create(handle, attributes, preRun, th_args);
  guarantee(err == 0);
  return err == 0;
}

}  // namespace

Thread::~Thread() {}

bool Thread::start() {
  pthread_attr_t attributes;
  if (!init_attributes(&attributes, _stack_size)) return true;
  bool started = create(&_thread, &attributes, this);
  pthread_attr_destroy(&attributes);
  return !started;
}

}  // namespace qvprof

void* qvprof_Thread_run0(void* thread) {
  static_cast<qvprof::Thread*>(thread)->run();
  return nullptr;
}
