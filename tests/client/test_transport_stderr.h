// Captures what the client writes to stderr during one call.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

inline std::string stderr_of(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}
