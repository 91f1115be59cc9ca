// Shared pieces of the box client tests: a filled state record, a reply
// built with the client's own encoder, and stderr capture.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "rpc_stub.h"
#include "vantrelbox.h"

inline vantrelbox_state sample_state() {
  vantrelbox_state st;
  memset(&st, 0, sizeof st);
  st.f_running = 1;
  st.amend = 0x1234567890LL;
  st.count = 12;
  strcpy(st.time, "12:34:56:07");
  for (int i = 0; i < 5; ++i) st.er[i] = (int64_t{1} << 40) + i;
  strcpy(st.curr_remain, "-00:00:10:00");
  strcpy(st.ply_remain, "01:00:00:00");
  st.lib_queued_count = 3;
  st.lib_absent_count = 4;
  st.lib_present_count = 5;
  st.ply_stat_flag_range = 6;
  st.ply_stat_flag_subclip = 7;
  return st;
}

inline bool same_state(const vantrelbox_state& a, const vantrelbox_state& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// {"result": result, "state": state, ...extra members}
inline XrValue box_reply(int result, const vantrelbox_state& st,
                         const std::function<void(xmlrpc_env*, xmlrpc_value*)>& extra = nullptr) {
  XrEnv env;
  XrValue r(xr_result_struct(env.get(), result));
  xr_struct_set(env.get(), r.get(), "state", vantrelbox_state_build(env.get(), &st));
  if (extra) extra(env.get(), r.get());
  EXPECT_FALSE(env.failed()) << env.text();
  return r;
}

inline std::string box_stderr(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}
