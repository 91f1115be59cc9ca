// Small RAII layer over the xmlrpc-c C API, and value helpers shared by
// every server and client of the suite.
#pragma once
#include <xmlrpc-c/base.h>

#include <cstdint>
#include <string>
#include <utility>

// Process-wide XML size limit, set once at start before any thread.
constexpr size_t XR_XML_SIZE_LIMIT = 8u << 20;
void xr_set_xml_limit(size_t bytes = XR_XML_SIZE_LIMIT);

class XrEnv {
 public:
  XrEnv() { xmlrpc_env_init(&env_); }
  ~XrEnv() { xmlrpc_env_clean(&env_); }
  XrEnv(const XrEnv&) = delete;
  XrEnv& operator=(const XrEnv&) = delete;
  xmlrpc_env* get() { return &env_; }
  bool failed() const { return env_.fault_occurred != 0; }
  int code() const { return env_.fault_code; }
  const char* text() const { return env_.fault_string ? env_.fault_string : ""; }
  void reset() {
    xmlrpc_env_clean(&env_);
    xmlrpc_env_init(&env_);
  }

 private:
  xmlrpc_env env_;
};

// Owns one reference to a value.
class XrValue {
 public:
  XrValue() = default;
  explicit XrValue(xmlrpc_value* adopt) : v_(adopt) {}
  XrValue(const XrValue& o) : v_(o.v_) {
    if (v_) xmlrpc_INCREF(v_);
  }
  XrValue(XrValue&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  XrValue& operator=(XrValue o) {
    std::swap(v_, o.v_);
    return *this;
  }
  ~XrValue() {
    if (v_) xmlrpc_DECREF(v_);
  }
  static XrValue borrow(xmlrpc_value* v) {
    if (v) xmlrpc_INCREF(v);
    return XrValue(v);
  }
  xmlrpc_value* get() const { return v_; }
  xmlrpc_value* release() { return std::exchange(v_, nullptr); }
  xmlrpc_value** out() {
    reset();
    return &v_;
  }
  void reset() {
    if (v_) xmlrpc_DECREF(v_);
    v_ = nullptr;
  }
  explicit operator bool() const { return v_ != nullptr; }

 private:
  xmlrpc_value* v_ = nullptr;
};

// A text handed out by xmlrpc_decompose_value / xmlrpc_read_string ("s").
class XrStr {
 public:
  XrStr() = default;
  ~XrStr() { free(const_cast<char*>(s_)); }
  XrStr(const XrStr&) = delete;
  XrStr& operator=(const XrStr&) = delete;
  const char** out() {
    free(const_cast<char*>(s_));
    s_ = nullptr;
    return &s_;
  }
  const char* c_str() const { return s_ ? s_ : ""; }
  std::string str() const { return c_str(); }
  bool null() const { return s_ == nullptr; }

 private:
  const char* s_ = nullptr;
};

// Bytes handed out by xmlrpc_read_base64 / decompose "6".
class XrBytes {
 public:
  XrBytes() = default;
  ~XrBytes() { free(const_cast<unsigned char*>(p_)); }
  XrBytes(const XrBytes&) = delete;
  XrBytes& operator=(const XrBytes&) = delete;
  const unsigned char** out() {
    free(const_cast<unsigned char*>(p_));
    p_ = nullptr;
    len_ = 0;
    return &p_;
  }
  size_t* len_out() { return &len_; }
  const unsigned char* data() const { return p_; }
  size_t size() const { return len_; }

 private:
  const unsigned char* p_ = nullptr;
  size_t len_ = 0;
};

// xmlrpc_decompose_value, made safe for the RAII holders: when it fails
// part-way it has already freed the texts, byte strings and values it handed
// out but leaves their pointers set, so every such output is cleared after
// a failure and XrStr / XrBytes / XrValue never free them a second time.
inline void xr_forget_out(const char** p) { *p = nullptr; }
inline void xr_forget_out(const unsigned char** p) { *p = nullptr; }
inline void xr_forget_out(xmlrpc_value** p) { *p = nullptr; }
template <class T>
inline void xr_forget_out(T) {}

template <class... A>
inline bool xr_decompose(xmlrpc_env* env, xmlrpc_value* v, const char* format, A... args) {
  xmlrpc_decompose_value(env, v, format, args...);
  if (!env->fault_occurred) return true;
  (xr_forget_out(args), ...);
  return false;
}

// A string value that is always valid UTF-8: each invalid byte becomes "?"
// and the repair is logged with the caller's name.
xmlrpc_value* xr_string_new(xmlrpc_env* env, const std::string& s, const char* who = "xr_string_new");
void xr_struct_set(xmlrpc_env* env, xmlrpc_value* st, const char* key, xmlrpc_value* v);  // consumes v
void xr_struct_set_int(xmlrpc_env* env, xmlrpc_value* st, const char* key, int v);
void xr_struct_set_i8(xmlrpc_env* env, xmlrpc_value* st, const char* key, int64_t v);
void xr_struct_set_string(xmlrpc_env* env, xmlrpc_value* st, const char* key, const std::string& v,
                          const char* who = "xr_struct_set_string");
void xr_array_append(xmlrpc_env* env, xmlrpc_value* arr, xmlrpc_value* v);  // consumes v

// {"result": r} as every service method answers.
xmlrpc_value* xr_result_struct(xmlrpc_env* env, int result);
