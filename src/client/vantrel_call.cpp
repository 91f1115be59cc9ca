// The reply shapes every call function shares: the simple call ("result"),
// the list form, the generic no-argument and basename calls, and the two
// list decoders. Diagnostics go to stderr, never to the log.
#include <cstdio>
#include <cstring>

#include "utf8.h"
#include "vantrel_transport.h"

// A null source is copied as an empty text.
void vantrel_copy(char* dst, size_t size, const char* src) { utf8_strlcpy(dst, src ? src : "", size); }

void vantrel_diag_decompose(const char* fn, const XrEnv& env) {
  fprintf(stderr, "%s: xmlrpc_decompose_value failed: %s (%d)", fn, env.text(), env.code());
}

// True means only that "result" could be read; a negative value in it is still the caller's to
// handle. When the call itself failed, *result is left as it was, and when the decoding failed env
// holds that fault.
bool vantrel_call_result(const char* fn, const char* url, const char* method, XrEnv& env, xmlrpc_value* reply,
                         bool named, int* result) {
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%s, %s) failed: %s (%d)", fn, url, method, env.text(), env.code());
    return false;
  }
  *result = 0;
  // The "*" lets the reply carry further members, which the list and item decoders read from the
  // same value later.
  vantrel_decompose(env.get(), reply, "{s:i,*}", "result", result);
  if (!env.failed()) return true;
  if (named)
    fprintf(stderr, "%s: %s, decompose value failed: %s (%d) [%s:%d]\n", fn, method, env.text(), env.code(),
            VANTREL_POS);
  else
    fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, env.text(), env.code(), VANTREL_POS);
  return false;
}

// Returns the service's own result, or -14 when the call or the decoding failed. A service that
// answers -14 itself looks the same to the caller; only stderr tells them apart.
int vantrel_simple_call_params(const char* fn, const char* url, const char* method, xmlrpc_value* params) {
  XrEnv env;
  XrValue reply(vantrel_client_call_params(env.get(), url, method, params));
  int result = 0;
  return vantrel_call_result(fn, url, method, env, reply.get(), true, &result) ? result : -14;
}

int vantrel_simple_call(const char* fn, const char* url, const char* method, const char* format, ...) {
  XrEnv env;
  va_list ap;
  va_start(ap, format);
  XrValue reply(vantrel_client_call_va(env.get(), url, method, format, ap));
  va_end(ap);
  int result = 0;
  return vantrel_call_result(fn, url, method, env, reply.get(), true, &result) ? result : -14;
}

// The reply stays with the caller only when the result is 0 or more, for reading its members. On
// every failure it is emptied, so no caller can go on with a refused answer.
int vantrel_list_call_va(const char* fn, XrValue& reply, const char* url, const char* method, const char* format,
                         va_list args) {
  XrEnv env;
  reply = XrValue(vantrel_client_call_va(env.get(), url, method, format, args));
  int result = 0;
  if (!vantrel_call_result(fn, url, method, env, reply.get(), false, &result)) {
    reply.reset();
    return -14;
  }
  // A negative result is taken as -errno: -2 is printed with the text of ENOENT. It is returned
  // unchanged, not turned into -14.
  if (result < 0) {
    fprintf(stderr, "%s: %s return %d (%s)", fn, method, result, strerror(-result));
    reply.reset();
  }
  return result;
}

int vantrel_list_call(const char* fn, XrValue& reply, const char* url, const char* method, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vantrel_list_call_va(fn, reply, url, method, format, ap);
  va_end(ap);
  return r;
}

// Two numbers come back: the return value is the service's "result", while *size is the length of
// the array. Loops over the list must use *size, as nothing here compares the two.
int vantrel_list_fetch_va(const char* fn, XrValue& list, int* size, const char* url, const char* method,
                          const char* format, va_list args) {
  XrValue reply;
  int r = vantrel_list_call_va(fn, reply, url, method, format, args);
  if (r < 0) return r;
  if (vantrel_list_open(fn, reply.get(), "list", list, size) < 0) return -14;
  return r;
}

int vantrel_list_fetch(const char* fn, XrValue& list, int* size, const char* url, const char* method,
                       const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vantrel_list_fetch_va(fn, list, size, url, method, format, ap);
  va_end(ap);
  return r;
}

// Without a member name the reply itself is the array, and is borrowed because its owner still
// releases it. *size means something only when 0 is returned: a reply without the member leaves it
// untouched.
int vantrel_list_open(const char* fn, xmlrpc_value* reply, const char* member, XrValue& list, int* size) {
  XrEnv env;
  if (member) {
    vantrel_decompose(env.get(), reply, "{s:A,*}", member, list.out());
    if (env.failed()) {
      fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, env.text(), env.code(), VANTREL_POS);
      return -14;
    }
  } else {
    list = XrValue::borrow(reply);
  }
  *size = xmlrpc_array_size(env.get(), list.get());
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_array_size failed: %s (%d)", fn, env.text(), env.code());
    return -14;
  }
  return 0;
}

// The env is made anew for each item, so one that cannot be read does not make the reads after it
// fail. Items count from 0.
int vantrel_list_item(const char* fn, xmlrpc_value* list, int i, XrValue& item) {
  XrEnv env;
  xmlrpc_array_read_item(env.get(), list, i, item.out());
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", fn, env.text(), env.code());
    return -14;
  }
  return 0;
}

int vantrel_method_no_arg(const char* url, const char* method) {
  return vantrel_simple_call("vantrel_method_no_arg", url, method, "()");
}

// value and object, where given, must hold VANTREL_TEXT bytes. The service's result is returned as
// it is, so after a negative one the outputs hold whatever came with it.
int vantrel_basename_item(const char* url, const char* method, const char* name, const char* ext, char* value,
                          char* object, int* cache_shm_id) {
  // Nothing of an earlier answer may survive a failed call.
  if (value) value[0] = 0;
  if (object) object[0] = 0;
  if (cache_shm_id) *cache_shm_id = -1;
  XrEnv env;
  const char* nm = name ? name : "";
  // The extension is left out of the call when null or empty, so the method gets one parameter
  // instead of two.
  XrValue reply(ext && *ext ? vantrel_client_call(env.get(), url, method, "(ss)", nm, ext)
                            : vantrel_client_call(env.get(), url, method, "(s)", nm));
  if (env.failed()) {
    fprintf(stderr, "vantrel_basename_item: xmlrpc_client_callX(%s, %s, %s) failed: %s (%d)", url, nm,
            ext ? ext : "", env.text(), env.code());
    return -14;
  }
  int result = 0;
  XrStr v, o;
  xmlrpc_int64 shm = -1;
  // All four members must be there with these types. If one is missing the whole answer is dropped
  // with -14, and the outputs keep the empty texts and -1 set above.
  vantrel_decompose(env.get(), reply.get(), "{s:i,s:s,s:s,s:I,*}", "result", &result, "value", v.out(),
                         "object", o.out(), "cache_shm_id", &shm);
  if (env.failed()) {
    fprintf(stderr, "vantrel_lib_basename_item: decompose value failed: %s (%d)", env.text(), env.code());
    return -14;
  }
  if (value) vantrel_copy(value, VANTREL_TEXT, v.c_str());
  if (object) vantrel_copy(object, VANTREL_TEXT, o.c_str());
  if (cache_shm_id) *cache_shm_id = static_cast<int>(shm);
  return result;
}

// A text vector ends at its first null pointer, so an empty one is a single null. An existing
// vector is left alone.
int vantrel_strv_ensure(char*** vec) {
  if (!*vec) {
    *vec = static_cast<char**>(calloc(1, sizeof(char*)));
    if (!*vec) return -12;
  }
  return 0;
}

// The text need not be terminated, as len alone says how much is copied. The length is not stored,
// so every append walks the vector to its end.
int vantrel_strv_append(char*** vec, const char* text, size_t len) {
  if (vantrel_strv_ensure(vec) < 0) return -12;
  size_t n = 0;
  while ((*vec)[n]) ++n;
  // Room for the new text and the end mark: three texts need five pointers. realloc may move the
  // block, so *vec is updated before the next step that can fail; the old end mark still stands if
  // the copy cannot be made.
  char** grown = static_cast<char**>(realloc(*vec, (n + 2) * sizeof(char*)));
  if (!grown) return -12;
  *vec = grown;
  char* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) return -12;
  memcpy(copy, text, len);
  copy[len] = 0;
  grown[n] = copy;
  grown[n + 1] = nullptr;
  return 0;
}

// Takes over the reply, so the caller must not release it. *out is written only on success, and
// the count returned is of the texts stored, not of the array's items.
int parse_simple_list_response(const char* fn, xmlrpc_env* env, xmlrpc_value* reply, char*** out) {
  static const char* self = "parse_simple_list_response";
  XrValue owned(reply);  // released here, whatever happens
  if (env->fault_occurred) {
    fprintf(stderr, "%s/%s: xmlrpc_client_callX() failed: %s (%d)", fn, self, env->fault_string, env->fault_code);
    return -14;
  }
  XrEnv denv;
  int result = 0;
  vantrel_decompose(denv.get(), reply, "{s:i,*}", "result", &result);
  if (denv.failed()) {
    fprintf(stderr, "%s/%s: decompose value failed: %s (%d) [%s:%d]\n", fn, self, denv.text(), denv.code(),
            VANTREL_POS);
    return -14;
  }
  if (result < 0) {
    fprintf(stderr, "%s/%s: return %d (%s)", fn, self, result, strerror(-result));
    return result;
  }
  XrValue list;
  vantrel_decompose(denv.get(), reply, "{s:A,*}", "list", list.out());
  if (denv.failed()) {
    fprintf(stderr, "%s/%s: decompose value failed: %s (%d) [%s:%d]\n", fn, self, denv.text(), denv.code(),
            VANTREL_POS);
    return -14;
  }
  int size = xmlrpc_array_size(denv.get(), list.get());
  if (denv.failed()) {
    fprintf(stderr, "%s/%s: xmlrpc_array_size failed: %s (%d) [%s:%d]\n", fn, self, denv.text(), denv.code(),
            VANTREL_POS);
    return -14;
  }
  // Zeroed and one longer than the list, so the vector is ended wherever n stops.
  char** vec = static_cast<char**>(calloc(size + 1, sizeof(char*)));
  if (!vec) return -12;
  int n = 0;
  for (int i = 0; i < size; ++i) {
    // A bad item is skipped and the next one takes its place: three items with the second
    // unreadable give two texts. Each item is itself an array of one string.
    XrEnv ienv;
    XrValue item;
    XrStr text;
    xmlrpc_array_read_item(ienv.get(), list.get(), i, item.out());
    if (!ienv.failed()) vantrel_decompose(ienv.get(), item.get(), "(s)", text.out());
    if (ienv.failed()) {
      fprintf(stderr, "%s/%s: xmlrpc_array_read_item failed: %s (%d)", fn, self, ienv.text(), ienv.code());
      continue;
    }
    vec[n] = strdup(text.c_str());
    if (vec[n]) ++n;
  }
  *out = vec;
  return n;
}

// Unlike parse_simple_list_response it leaves the reply to the caller. The count can be short
// after a failure, so callers must look at env as well as at the return value.
int parse_custom_list(const char* fn, xmlrpc_env* env, xmlrpc_value* reply, const char* member, vantrel_item_cb cb,
                      void* out) {
  static const char* self = "parse_custom_list";
  if (env->fault_occurred) {
    fprintf(stderr, "%s/%s: xmlrpc_client_callX() failed: %s (%d)", fn, self, env->fault_string, env->fault_code);
    return -14;
  }
  XrValue list;
  if (member) {
    vantrel_decompose(env, reply, "{s:A,*}", member, list.out());
    if (env->fault_occurred) {
      fprintf(stderr, "%s/%s: decompose value failed: %s (%d) [%s:%d]\n", fn, self, env->fault_string,
              env->fault_code, VANTREL_POS);
      return -14;
    }
  } else {
    list = XrValue::borrow(reply);
  }
  int size = xmlrpc_array_size(env, list.get());
  if (env->fault_occurred) {
    fprintf(stderr, "%s/%s: xmlrpc_array_size failed: %s (%d) [%s:%d]\n", fn, self, env->fault_string,
            env->fault_code, VANTREL_POS);
    return -14;
  }
  int n = 0;
  for (int i = 0; i < size; ++i) {
    // A failure stays in env: every later item fails too, so the output
    // holds exactly the items before the first failure.
    XrValue item;
    if (!env->fault_occurred) xmlrpc_array_read_item(env, list.get(), i, item.out());
    // The callback gets the number of items taken so far and the array's size. A fault it has set
    // itself is kept; a bare negative return is turned into one, as only env stops the later
    // items.
    if (!env->fault_occurred && cb(env, item.get(), out, n, size) < 0 && !env->fault_occurred)
      xmlrpc_env_set_fault(env, -14, "item callback failed");
    if (env->fault_occurred) {
      fprintf(stderr, "%s/%s: xmlrpc_array_read_item failed: %s (%d)", fn, self, env->fault_string,
              env->fault_code);
      continue;
    }
    ++n;
  }
  return n;
}

// Returns 0 whenever "result" was read, even if it is negative, and leaves the reply to the caller
// for its other members.
int vantrel_call_reply(const char* fn, XrValue& reply, int* result, const char* url, const char* method,
                       const char* format, ...) {
  XrEnv env;
  va_list ap;
  va_start(ap, format);
  reply = XrValue(vantrel_client_call_va(env.get(), url, method, format, ap));
  va_end(ap);
  if (vantrel_call_result(fn, url, method, env, reply.get(), true, result)) return 0;
  reply.reset();
  return -14;
}

int vantrel_extend_text_vector(const char* fn, xmlrpc_env* env, xmlrpc_value* reply, const char* member,
                               vantrel_item_cb cb, char*** vec) {
  // Remembered so that a failure gives back what was passed in: a vector made here is freed, while
  // the caller's own keeps its earlier texts.
  bool made = !*vec;
  if (vantrel_strv_ensure(vec) < 0) return -12;
  size_t before = 0;
  while ((*vec)[before]) ++before;
  int n = parse_custom_list(fn, env, reply, member, cb, vec);
  // The count alone does not show a failure halfway. With two texts at the start and three added
  // before the fault, entries 2 to 4 are freed and the first two stay.
  if (n < 0 || env->fault_occurred) {
    // Half a template or half a listing is worse than none.
    for (size_t i = before; (*vec)[i]; ++i) {
      free((*vec)[i]);
      (*vec)[i] = nullptr;
    }
    if (made) vantrel_strv_free(vec);
    return -14;
  }
  return n;
}

// For a reply whose call has already been checked: env is not looked at before decoding.
bool vantrel_decode_result(const char* fn, XrEnv& env, xmlrpc_value* reply, int* result) {
  vantrel_decompose(env.get(), reply, "{s:i,*}", "result", result);
  if (!env.failed()) return true;
  fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, env.text(), env.code());
  return false;
}

// Any result but 0, a positive one too, is returned without reading "item", so item is filled only
// when this returns 0.
int vantrel_reply_item(const char* fn, XrEnv& env, xmlrpc_value* reply, XrValue& item) {
  int result = 0;
  if (!vantrel_decode_result(fn, env, reply, &result)) return -14;
  if (result != 0) return result;
  vantrel_decompose(env.get(), reply, "{s:S,*}", "item", item.out());
  if (env.failed()) {
    fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, env.text(), env.code());
    return -14;
  }
  return 0;
}
