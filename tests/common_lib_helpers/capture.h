// What code writes to standard error or standard output, captured at the descriptor
// (the helpers write with write(2) and printf).
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace helpers_test {

template <typename Fn>
std::string stderr_of(Fn &&fn) {
  fflush(stderr);
  testing::internal::CaptureStderr();
  fn();
  fflush(stderr);
  return testing::internal::GetCapturedStderr();
}

template <typename Fn>
std::string stdout_of(Fn &&fn) {
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace helpers_test
