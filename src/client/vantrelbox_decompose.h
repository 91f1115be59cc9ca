// Outputs of one xmlrpc_decompose_value call. When a later member fails,
// xmlrpc-c releases what it had already handed out but leaves the output
// pointers set: call forget() then, so nothing is released twice.
#pragma once
#include <xmlrpc-c/base.h>

#include <cstdlib>
#include <string>

class DecompText {
 public:
  DecompText() = default;
  ~DecompText() { free(const_cast<char*>(p_)); }
  DecompText(const DecompText&) = delete;
  DecompText& operator=(const DecompText&) = delete;
  const char** out() { return &p_; }
  void forget() { p_ = nullptr; }
  const char* c_str() const { return p_ ? p_ : ""; }
  std::string str() const { return c_str(); }

 private:
  const char* p_ = nullptr;
};

class DecompValue {
 public:
  DecompValue() = default;
  ~DecompValue() {
    if (v_) xmlrpc_DECREF(v_);
  }
  DecompValue(const DecompValue&) = delete;
  DecompValue& operator=(const DecompValue&) = delete;
  xmlrpc_value** out() { return &v_; }
  void forget() { v_ = nullptr; }
  xmlrpc_value* get() const { return v_; }

 private:
  xmlrpc_value* v_ = nullptr;
};
