#pragma once

// For a test binary that starts threads running until the process ends, as
// the daemon's do (the road's, a door's): they may still log while the
// static destructors run after main, which tear the logging down under
// them. The daemon ends through _exit; so does such a test binary, once
// GoogleTest has written its results.

#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace Testing {

class EndWithoutDestructors final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const ::testing::UnitTest& unitTest) override {
    std::fflush(nullptr);
    ::_exit(unitTest.Passed() ? 0 : 1);
  }
};

inline const bool kEndsWithoutDestructors = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithoutDestructors);
  return true;
}();

}  // namespace Testing
