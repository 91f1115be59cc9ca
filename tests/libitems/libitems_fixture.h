// One library over a temp tree of real clips (made with ffmpeg, probed by
// the real meta creator) with the item methods served on 127.0.0.1, shared
// by every test of the program.
#pragma once
#include <xmlrpc-c/base.h>

#include <atomic>
#include <memory>
#include <string>

#include "lib_ctx.h"
#include "xr.h"

struct libitems_env {
  std::string root;  // $T
  std::string url;   // http://127.0.0.1:<port>/RPC2
  lib_ctx* ctx;
};

// The running library; set up once by the test environment.
const libitems_env& libitems();

// A call through the project's client transport; the reply, or a failed env.
XrValue lib_call(XrEnv& env, const char* method, const char* format, ...);
int result_of(xmlrpc_value* reply);
std::string string_member(xmlrpc_value* reply, const char* name);
int64_t i8_member(xmlrpc_value* reply, const char* name);

// Width and height from a JPEG's start-of-frame marker; false when absent.
bool jpeg_size(const std::string& bytes, int& width, int& height);
std::string file_text(const std::string& path);
