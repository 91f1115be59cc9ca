// The transport: one source, two builds. The pool build (VANTREL_SINGLE_CLIENT
// undefined) owns 32 private clients so that up to 32 calls run at once; the
// single-client build sends every call through the process-wide client,
// one at a time, because one xmlrpc-c client carries one call at a time.
#include <xmlrpc-c/client.h>

#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "global_client.h"
#include "screened_transport.h"
#include "vantrel_transport.h"

namespace {

// Builds the parameter array itself, so both builds give the same texts
// for a format that is not exactly one array.
xmlrpc_value* build_params(xmlrpc_env* env, const char* format, va_list args) {
  xmlrpc_value* params = nullptr;
  const char* tail = nullptr;
  // A separate env catches the builder's fault, so its text can be wrapped in a longer message
  // before it goes into the caller's env.
  XrEnv benv;
  xmlrpc_build_value_va(benv.get(), format, args, &params, &tail);
  if (benv.failed()) {
    xmlrpc_env_set_fault_formatted(env, benv.code(),
                                   "Invalid RPC arguments.  The format argument must indicate a single array, and "
                                   "the following arguments must correspond to that format argument.  The failure "
                                   "is: %s",
                                   benv.text());
    return nullptr;
  }
  // tail points at the first unused letter: "(i)i" builds the array and leaves "i". The value
  // exists by then and has to be released.
  if (tail && *tail) {
    xmlrpc_DECREF(params);
    xmlrpc_env_set_fault_formatted(env, XMLRPC_INTERNAL_ERROR,
                                   "Junk after the argument specifier: '%s'.  There must be exactly one arument.",
                                   tail);
    return nullptr;
  }
  // A format such as "i" is used up completely and passes the check above, but builds a plain
  // integer, so the type has to be tested as well.
  if (xmlrpc_value_type(params) != XMLRPC_TYPE_ARRAY) {
    xmlrpc_DECREF(params);
    xmlrpc_env_set_fault_formatted(env, XMLRPC_TYPE_ERROR,
                                   "Invalid RPC arguments.  The format argument must indicate a single array, and "
                                   "the following arguments must correspond to that format argument.  The failure "
                                   "is: %s",
                                   "the format does not describe an array");
    return nullptr;
  }
  return params;
}

// Borrows client and params and releases neither. A null return comes with a fault in env.
xmlrpc_value* call_with(xmlrpc_env* env, xmlrpc_client* client, const char* url, const char* method,
                        xmlrpc_value* params) {
  xmlrpc_server_info* server = xmlrpc_server_info_new(env, url);
  if (env->fault_occurred) return nullptr;
  xmlrpc_value* reply = nullptr;
  xmlrpc_client_call2(env, client, server, method, params, &reply);
  // Freed before the fault is looked at, so both outcomes release it.
  xmlrpc_server_info_free(server);
  if (env->fault_occurred) {
    if (reply) xmlrpc_DECREF(reply);
    return nullptr;
  }
  return reply;
}

#ifndef VANTREL_SINGLE_CLIENT

// Under lock, busy_count equals the number of set busy flags and client_count the number of
// non-null clients. Only a slot with a client may be marked busy; the wait in take_slot depends on
// this.
struct vantrel_pool {
  int busy_count = 0;
  std::mutex lock;
  std::condition_variable freed;
  // May have gaps, because a client that could not be created leaves its slot null.
  xmlrpc_client* clients[VANTREL_POOL_SIZE] = {};
  unsigned char busy[VANTREL_POOL_SIZE] = {};
  int client_count = 0;
  bool global_set_up = false;
};

vantrel_pool g_pool;
int g_fail_first = 0;
int g_fail_count = 0;

// The slot taken, or -1 when the pool has no client at all.
int take_slot() {
  // Must be a unique_lock, since the wait has to release the mutex while it sleeps.
  std::unique_lock<std::mutex> g(g_pool.lock);
  if (g_pool.client_count == 0) return -1;
  // Only slots that have a client can ever be free, so wait while every
  // existing client is busy rather than while 32 are.
  g_pool.freed.wait(g, [] { return g_pool.busy_count < g_pool.client_count; });
  // Takes the lowest free slot. The wait ended with fewer busy slots than clients, so one is there
  // to be found.
  for (int i = 0; i < VANTREL_POOL_SIZE; ++i) {
    if (!g_pool.busy[i] && g_pool.clients[i]) {
      g_pool.busy[i] = 1;
      ++g_pool.busy_count;
      return i;
    }
  }
  return -1;
}

void release_slot(int i) {
  {
    std::lock_guard<std::mutex> g(g_pool.lock);
    g_pool.busy[i] = 0;
    --g_pool.busy_count;
  }
  // Sent after the lock is dropped, so a woken thread need not wait for this one. Each waiter
  // tests the condition again, and those that find no free slot sleep on.
  g_pool.freed.notify_all();
}

#else

// Held for the whole of a call, which is what makes calls run one at a time.
std::mutex g_single_call;
// Set only when vantrel_init itself started the client, so that vantrel_cleanup does not stop one
// started elsewhere.
bool g_started_client = false;

#endif

}  // namespace

#ifndef VANTREL_SINGLE_CLIENT

bool vantrel_single_client_build() { return false; }

int vantrel_init(const char* name, const char* version) {
  xr_set_xml_limit();
  XrEnv env;
  xmlrpc_client_setup_global_const(env.get());
  g_pool.global_set_up = !env.failed();
  std::lock_guard<std::mutex> g(g_pool.lock);
  g_pool.client_count = 0;
  g_pool.busy_count = 0;
  for (int i = 0; i < VANTREL_POOL_SIZE; ++i) {
    g_pool.busy[i] = 0;
    g_pool.clients[i] = nullptr;
    // With first 30 and count 2, slots 30 and 31 stay null and client_count ends at 30 at most.
    if (i >= g_fail_first && i < g_fail_first + g_fail_count) continue;
    XrEnv cenv;
    g_pool.clients[i] = screened_client_create(cenv.get(), name, version);
    // One failed creation only makes the pool smaller. cenv is new for each slot, so a fault does
    // not carry over to the next.
    if (cenv.failed()) {
      g_pool.clients[i] = nullptr;
      continue;
    }
    ++g_pool.client_count;
  }
  // The locale is process-wide; "C" makes the C library write and read numbers with a dot as
  // decimal point.
  setlocale(LC_NUMERIC, "C");
  // This is the number of slots, not of clients created; vantrel_pool_client_count gives the
  // latter.
  return VANTREL_POOL_SIZE;
}

// Call it only after all calls have ended, as it destroys the clients without waiting for busy
// slots.
int vantrel_cleanup() {
  std::lock_guard<std::mutex> g(g_pool.lock);
  for (auto& c : g_pool.clients) {
    if (c) screened_client_destroy(c);
    c = nullptr;
  }
  g_pool.client_count = 0;
  g_pool.busy_count = 0;
  // Comes after the clients are destroyed, and only if the matching setup succeeded.
  if (g_pool.global_set_up) xmlrpc_client_teardown_global_const();
  g_pool.global_set_up = false;
  g_fail_first = g_fail_count = 0;
  return 0;
}

int vantrel_pool_busy_count() {
  std::lock_guard<std::mutex> g(g_pool.lock);
  return g_pool.busy_count;
}

int vantrel_pool_client_count() {
  std::lock_guard<std::mutex> g(g_pool.lock);
  return g_pool.client_count;
}

// Takes effect at the next vantrel_init; vantrel_cleanup resets the range.
void vantrel_pool_test_fail_clients(int first, int count) {
  g_fail_first = first;
  g_fail_count = count;
}

xmlrpc_value* vantrel_client_call_params(xmlrpc_env* env, const char* url, const char* method,
                                         xmlrpc_value* params) {
  int slot = take_slot();
  if (slot < 0) {
    xmlrpc_env_set_fault_formatted(env, -14, "%s: no XML-RPC client in the pool", "vantrel_client_call");
    return nullptr;
  }
  // Runs without the pool lock, so other slots can work meanwhile; the busy flag alone reserves
  // this client.
  xmlrpc_value* reply = call_with(env, g_pool.clients[slot], url, method, params);
  release_slot(slot);
  return reply;
}

#else

bool vantrel_single_client_build() { return true; }

int vantrel_init(const char* name, const char* version) {
  xr_set_xml_limit();
  std::string err;
  int r = global_client_start(name, version, &err);
  setlocale(LC_NUMERIC, "C");
  // Counts as success but leaves g_started_client false, so the client stays under the control of
  // whoever started it.
  if (r == -17) return 0;  // a service's ctl_init already started it
  if (r < 0) {
    fprintf(stderr, "%s: xmlrpc_client_init2 failed: %s\n", "vantrel_init", err.c_str());
    return -14;
  }
  g_started_client = true;
  return 0;
}

int vantrel_cleanup() {
  if (g_started_client) global_client_stop();
  g_started_client = false;
  return 0;
}

int vantrel_pool_busy_count() { return 0; }
int vantrel_pool_client_count() { return 0; }
void vantrel_pool_test_fail_clients(int, int) {}

xmlrpc_value* vantrel_client_call_params(xmlrpc_env* env, const char* url, const char* method,
                                         xmlrpc_value* params) {
  std::lock_guard<std::mutex> g(g_single_call);
  // Fetched under the mutex for each call and not kept, so a client that is not running gives a
  // fault here.
  xmlrpc_client* client = global_client();
  if (!client) {
    xmlrpc_env_set_fault_formatted(env, -14, "%s: the process-wide XML-RPC client is not running",
                                   "vantrel_client_call");
    return nullptr;
  }
  return call_with(env, client, url, method, params);
}

#endif

xmlrpc_value* vantrel_client_call_va(xmlrpc_env* env, const char* url, const char* method, const char* format,
                                     va_list args) {
  // Built before a client is claimed, so a bad format neither waits for a slot nor occupies one.
  xmlrpc_value* params = build_params(env, format, args);
  if (!params) return nullptr;
  xmlrpc_value* reply = vantrel_client_call_params(env, url, method, params);
  // The call only borrows params, so this reference is dropped whether it succeeded or not.
  xmlrpc_DECREF(params);
  return reply;
}

xmlrpc_value* vantrel_client_call(xmlrpc_env* env, const char* url, const char* method, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  xmlrpc_value* reply = vantrel_client_call_va(env, url, method, format, ap);
  va_end(ap);
  return reply;
}
