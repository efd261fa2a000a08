// The admin page as it stands in the source tree, to check the built
// answer against. Needs VOSTREL_SOURCE_DIR, which the test targets define.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vostrel::testing {

inline std::string readSourcePage() {
  std::ifstream in(VOSTREL_SOURCE_DIR "/vostrel/api/admin.html", std::ios::binary);
  EXPECT_TRUE(in.is_open());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vostrel::testing
