#include "runtime/runtime.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace rt = launcher_lib::runtime;

TEST(Runtime, ThrowingJobReportsBackgroundTaskFailed) {
  auto h = rt::spawn([]() -> int { throw std::runtime_error("boom"); });
  auto r = h.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "background task failed");
}
