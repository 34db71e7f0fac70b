// The console inside a Java virtual machine: a JVMTI agent that starts it from
// Agent_OnLoad (java -agentpath:...) or Agent_OnAttach (loaded into a running
// VM) and stops it when the VM dies. An agent runs inside someone's
// application, so nothing here ends the process: a bad option or a busy port
// prints a message and the VM runs on without the console.
#include <jvmti.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_options.hpp"
#include "console/web_files.hpp"
#include "host_services.hpp"
#include "jvm_pages.hpp"
#include "leak/leak.hpp"
#include "web/web_server.hpp"

namespace qvagent {
namespace {

constexpr const char* PROGRAM = "qvagent";
// How long the VM's death waits for the console's threads to leave.
constexpr auto STOP_WAIT = std::chrono::seconds(5);

JvmState state;
jvmtiEnv* jvmti = nullptr;
qvprof::WebServer* console = nullptr;
std::mutex start_mutex;  // Agent_OnLoad and Agent_OnAttach may both come

std::string jvmti_property(jvmtiEnv* env, const char* name) {
  char* value = nullptr;
  if (env->GetSystemProperty(name, &value) != JVMTI_ERROR_NONE || value == nullptr) return "";
  std::string text = value;
  env->Deallocate(reinterpret_cast<unsigned char*>(value));
  return text;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

// Taken once the VM is live, on one of its threads.
void take_snapshot(jvmtiEnv* env) {
  auto* vm = new JvmSnapshot;
  vm->name = jvmti_property(env, "java.vm.name");
  vm->version = jvmti_property(env, "java.vm.version");
  vm->vendor = jvmti_property(env, "java.vm.vendor");
  vm->arguments = command_line();
  jint count = 0;
  char** names = nullptr;
  if (env->GetSystemProperties(&count, &names) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < count; i++) {
      vm->properties.emplace_back(names[i], jvmti_property(env, names[i]));
      env->Deallocate(reinterpret_cast<unsigned char*>(names[i]));
    }
    env->Deallocate(reinterpret_cast<unsigned char*>(names));
  }
  std::sort(vm->properties.begin(), vm->properties.end());
  state.publish(vm);
}

// Each live Java thread is counted once: the VM reports some threads both in
// GetAllThreads at VMInit and in a ThreadStart event after it (main does), so
// a counted thread carries a mark in its JVMTI thread-local storage.
char counted_mark;
std::mutex count_mutex;  // VMInit's count and a new thread's event may meet

void count_thread(jvmtiEnv* env, jthread thread) {
  std::lock_guard<std::mutex> lock(count_mutex);
  void* mark = nullptr;
  env->GetThreadLocalStorage(thread, &mark);
  if (mark == &counted_mark) return;
  if (env->SetThreadLocalStorage(thread, &counted_mark) == JVMTI_ERROR_NONE) state.thread_started();
}

void count_live_threads(jvmtiEnv* env, JNIEnv* jni) {
  jint count = 0;
  jthread* threads = nullptr;
  if (env->GetAllThreads(&count, &threads) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < count; i++) {
    count_thread(env, threads[i]);
    jni->DeleteLocalRef(threads[i]);
  }
  env->Deallocate(reinterpret_cast<unsigned char*>(threads));
}

// Threads the VM starts get their whole stack recorded for the leak
// detector's walker, which otherwise guesses it.
void JNICALL on_thread_start(jvmtiEnv* env, JNIEnv*, jthread thread) {
  host::record_thread_stack();
  count_thread(env, thread);
}

void JNICALL on_thread_end(jvmtiEnv* env, JNIEnv*, jthread thread) {
  void* mark = nullptr;
  if (env->GetThreadLocalStorage(thread, &mark) == JVMTI_ERROR_NONE && mark == &counted_mark) state.thread_ended();
}

void JNICALL on_vm_init(jvmtiEnv* env, JNIEnv* jni, jthread) {
  take_snapshot(env);
  count_live_threads(env, jni);
}

// The listener closes and the workers leave before the VM goes on tearing
// the process down, so none of them is left running library code.
void JNICALL on_vm_death(jvmtiEnv*, JNIEnv*) {
  std::lock_guard<std::mutex> lock(start_mutex);
  if (console == nullptr) return;
  qvprof::Result result;
  console->stop(result);
  const auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
  while (host::thread_stacks_in_use() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (host::thread_stacks_in_use() != 0)
    std::fprintf(stderr, "%s: %zu console threads still running at exit\n", PROGRAM, host::thread_stacks_in_use());
}

bool set_up_events(jvmtiEnv* env, bool live) {
  jvmtiEventCallbacks callbacks{};
  callbacks.VMInit = on_vm_init;
  callbacks.VMDeath = on_vm_death;
  callbacks.ThreadStart = on_thread_start;
  callbacks.ThreadEnd = on_thread_end;
  if (env->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE) return false;
  jvmtiEvent events[] = {JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH, JVMTI_EVENT_THREAD_START, JVMTI_EVENT_THREAD_END};
  for (jvmtiEvent event : events) {
    if (live && event == JVMTI_EVENT_VM_INIT) continue;
    if (env->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr) != JVMTI_ERROR_NONE) return false;
  }
  return true;
}

// Creates the console with the JVM's pages and starts its listener without
// retrying, so a busy port answers at once. Null with a message on failure.
qvprof::WebServer* start_console(const AgentOptions& o) {
  qvprof::WebServer::Config config;
  std::snprintf(config._product_name, sizeof config._product_name, "%s", "Quovell console in the JVM");
  std::snprintf(config._config_dir, sizeof config._config_dir, "%s", o.config_dir.c_str());
  std::snprintf(config._authorization, sizeof config._authorization, "%s", o.authorization.c_str());
  config._breakpoint = o.breakpoint;
  qvprof::Result result;
  qvprof::WebServer* created = qvprof::WebServer::init(config, result);
  if (created == nullptr || result.code() < 0) {
    std::fprintf(stderr, "%s: the console did not start: %s\n", PROGRAM, result.message());
    return nullptr;
  }
  add_jvm_pages(created, state);
  // Unstyled pages are still whole XML documents: a missing stylesheet is a note.
  vmhost::add_web_files(created, std::string(QV_SOURCE_DIR) + "/host/web", PROGRAM);
  created->done_loading();
  qvprof::WebServer::Addr http{}, https{};
  std::snprintf(http._interface, sizeof http._interface, "%s", o.interface.c_str());
  http._port = o.port;
  https._port = -1;
  created->start(http, https, "off", o.authorization.c_str(), false, result);
  if (result.code() < 0) {
    std::fprintf(stderr, "%s: the console did not start: %s; the application runs on without it\n", PROGRAM,
                 result.message());
    return nullptr;
  }
  std::fprintf(stderr, "console: http://%s:%d/\n", o.interface.c_str(), created->http().port());
  std::fflush(stderr);
  return created;
}

// Everything both entry points do; `live` when the VM already runs.
void load(JavaVM* vm, const char* text, bool live) {
  std::lock_guard<std::mutex> lock(start_mutex);
  if (qvprof::WebServer::_self != nullptr) {
    std::fprintf(stderr, "%s: the console is already running in this process\n", PROGRAM);
    return;
  }
  AgentOptions options;
  std::string error;
  if (!parse_agent_options(text, &options, &error)) {
    std::fprintf(stderr, "%s: %s; the application runs on without the console\n", PROGRAM, error.c_str());
    return;
  }
  state.set_started(!live);
  if (options.frames != 0) qvprof::Leak::set_rpc_cnt(options.frames);
  host::record_thread_stack();
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK || !set_up_events(jvmti, live)) {
    std::fprintf(stderr, "%s: the VM offers no usable JVMTI; the application runs on without the console\n", PROGRAM);
    return;
  }
  if (live) {
    JNIEnv* jni = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_8) == JNI_OK) count_live_threads(jvmti, jni);
    take_snapshot(jvmti);
  }
  console = start_console(options);
}

}  // namespace
}  // namespace qvagent

// An agent's status other than 0 would end the VM's start: always 0.
extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  qvagent::load(vm, options, false);
  return JNI_OK;
}

extern "C" JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
  qvagent::load(vm, options, true);
  return JNI_OK;
}
