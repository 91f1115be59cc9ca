// The client side of the suite's XML-RPC: the transport that carries one call
// to a server URL (pool of 32 private clients, or the process-wide client in
// the single-client build), the reply decoders every call function shares,
// their stderr diagnostics, the free functions and the audio-map helpers.
//
// The box client builds on this header: vantrel_client_call is the generic
// entry, vantrel_simple_call / vantrel_list_call / vantrel_list_open /
// vantrel_list_item are the reply shapes, VANTREL_POS gives the "[%s:%d]"
// source position of a decode diagnostic.
#pragma once
#include <xmlrpc-c/base.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "xr.h"

constexpr int VANTREL_POOL_SIZE = 32;
constexpr size_t VANTREL_TEXT = 4096;   // fixed text fields
constexpr size_t VANTREL_SHORT = 32;    // timecodes and short codes

// "file:line" of a decode diagnostic, as two arguments.
#define VANTREL_POS "src/client/" __FILE_NAME__, __LINE__

// ---- opening and closing -------------------------------------------------

// Pool build: 32; single-client build: 0, or -14 when the process-wide
// client cannot start. LC_NUMERIC is "C" afterwards. Once, before any
// caller thread.
int vantrel_init(const char* name, const char* version);
// 0. After every caller thread has been joined.
int vantrel_cleanup();
// True in the single-client build.
bool vantrel_single_client_build();

// ---- transport -----------------------------------------------------------

// Builds the parameter array from format (one array, such as "(isiisss)")
// and the arguments, then calls method at url synchronously. Returns the
// reply (new reference) or nullptr with the fault in env.
xmlrpc_value* vantrel_client_call(xmlrpc_env* env, const char* url, const char* method, const char* format, ...);
xmlrpc_value* vantrel_client_call_va(xmlrpc_env* env, const char* url, const char* method, const char* format,
                                     va_list args);
// Calls with a parameter array built by the caller (borrowed).
xmlrpc_value* vantrel_client_call_params(xmlrpc_env* env, const char* url, const char* method,
                                         xmlrpc_value* params);

// Pool introspection and test hooks (pool build; the single build answers 0).
int vantrel_pool_busy_count();
int vantrel_pool_client_count();
// Makes the creation of clients [first, first + count) fail at the next
// vantrel_init, as if xmlrpc-c had refused them.
void vantrel_pool_test_fail_clients(int first, int count);

// ---- decomposing ---------------------------------------------------------

// The client's name for the foundation's safe decompose (xr_decompose).
template <class... A>
inline bool vantrel_decompose(xmlrpc_env* env, xmlrpc_value* v, const char* format, A... args) {
  return xr_decompose(env, v, format, args...);
}

// Decodes "result" of a reply; on failure writes
// "%s: decompose value failed: %s (%d)" naming fn and gives false.
bool vantrel_decode_result(const char* fn, XrEnv& env, xmlrpc_value* reply, int* result);
// The "item" struct of a reply whose "result" is 0: 0 with item set, the
// result when it is not 0, or -14 with "%s: decompose value failed" written.
int vantrel_reply_item(const char* fn, XrEnv& env, xmlrpc_value* reply, XrValue& item);
// After a call: the call's own failure ("xmlrpc_client_callX(url, method)
// failed"), then the reply's "result"; false with the diagnostic written
// naming fn (and the method, when named is set, in the decode line).
bool vantrel_call_result(const char* fn, const char* url, const char* method, XrEnv& env, xmlrpc_value* reply,
                         bool named, int* result);

// ---- generic call shapes -------------------------------------------------

// Sends method with format, decodes "result" ("{s:i,*}") and returns it;
// -14 with the call or decode diagnostic naming fn.
int vantrel_simple_call(const char* fn, const char* url, const char* method, const char* format, ...);
// The same with an already built parameter array (borrowed).
int vantrel_simple_call_params(const char* fn, const char* url, const char* method, xmlrpc_value* params);

// The list form up to "result": on success returns result >= 0 and reply
// holds the answer; a negative result is written "%s: %s return %d (%s)"
// and returned; call and decode failures give -14.
int vantrel_list_call(const char* fn, XrValue& reply, const char* url, const char* method, const char* format, ...);
int vantrel_list_call_va(const char* fn, XrValue& reply, const char* url, const char* method, const char* format,
                         va_list args);
// The list form through its "list" array: list and *size set and the
// result (>= 0) returned; a negative result is returned as the list form
// returns it, an array that cannot be read gives -14.
int vantrel_list_fetch(const char* fn, XrValue& list, int* size, const char* url, const char* method,
                       const char* format, ...);
int vantrel_list_fetch_va(const char* fn, XrValue& list, int* size, const char* url, const char* method,
                          const char* format, va_list args);
// Takes the array member `member` of reply (or reply itself when member is
// null) and its size; 0 or -14 with "%s: decompose value failed" /
// "%s: xmlrpc_array_size failed" written.
int vantrel_list_open(const char* fn, xmlrpc_value* reply, const char* member, XrValue& list, int* size);
// Reads item i; 0 or -14 with "%s: xmlrpc_array_read_item failed" written.
int vantrel_list_item(const char* fn, xmlrpc_value* list, int i, XrValue& item);
// "%s: xmlrpc_decompose_value failed: %s (%d)" for an item that does not decode.
void vantrel_diag_decompose(const char* fn, const XrEnv& env);

// Calls and decodes "result" without judging it: 0 with reply and *result
// set, or -14 with the simple call's diagnostics written.
int vantrel_call_reply(const char* fn, XrValue& reply, int* result, const char* url, const char* method,
                       const char* format, ...);

int vantrel_method_no_arg(const char* url, const char* method);
// value/object may be null (else 4096 bytes), cache_shm_id may be null.
int vantrel_basename_item(const char* url, const char* method, const char* name, const char* ext, char* value,
                          char* object, int* cache_shm_id);

// ---- reply decoders ------------------------------------------------------

// "result" plus "list" of "(s)" items into a new NULL-terminated text
// vector; an item that is not "(s)" is skipped.
int parse_simple_list_response(const char* fn, xmlrpc_env* env, xmlrpc_value* reply, char*** out);

typedef int (*vantrel_item_cb)(xmlrpc_env* env, xmlrpc_value* item, void* out, int index, int total);
// Walks the array member (or reply itself when member is null) and hands
// each item to cb; returns the items decoded before the first failure, or -14.
int parse_custom_list(const char* fn, xmlrpc_env* env, xmlrpc_value* reply, const char* member, vantrel_item_cb cb,
                      void* out);

// parse_custom_list over a text vector the caller extends (*vec may be
// NULL): the count appended, or -14 with the vector as it was before.
int vantrel_extend_text_vector(const char* fn, xmlrpc_env* env, xmlrpc_value* reply, const char* member,
                               vantrel_item_cb cb, char*** vec);

// Appends a heap copy of text to the NULL-terminated vector *vec.
int vantrel_strv_append(char*** vec, const char* text, size_t len);
// A vector holding only the NULL pointer when *vec is null.
int vantrel_strv_ensure(char*** vec);

// Texts copied into fixed fields are cut on a character boundary.
void vantrel_copy(char* dst, size_t size, const char* src);
template <size_t N>
inline void vantrel_copy(char (&dst)[N], const char* src) {
  vantrel_copy(dst, N, src);
}

// ---- free functions ------------------------------------------------------

// Frees each entry up to the NULL pointer, then the vector; *vec = NULL.
// 0, -22 when vec is null.
template <class T>
inline int vantrel_strv_free(T*** vec) {
  if (!vec) return -22;
  if (*vec) {
    for (T** p = *vec; *p; ++p) free(*p);
    free(*vec);
  }
  *vec = nullptr;
  return 0;
}
// Frees one heap record; -12 when it is already NULL, -22 without address.
template <class T>
inline int utils_rec_free(T** rec) {
  if (!rec) return -22;
  if (!*rec) return -12;
  free(*rec);
  *rec = nullptr;
  return 0;
}

// ---- audio-map helpers ---------------------------------------------------

int vantrel_audio_conf_count();
const char* vantrel_audio_conf_name(int index);
const char* vantrel_audio_map_format(int index);
int vantrel_audio_map_digit(int position, const char* amap);
char* vantrel_audio_map_name(char* buf, size_t size, int index, const char* amap);
