#include "cmd/vostrel/admin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace vostrel::service {
namespace {

std::string readSourcePage() {
  std::ifstream in(VOSTREL_SOURCE_DIR "/cmd/vostrel/admin.html", std::ios::binary);
  EXPECT_TRUE(in.is_open());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AdminPage, EveryMethodGetsThePageAsBuilt) {
  const std::string page = readSourcePage();
  ASSERT_FALSE(page.empty());
  const std::vector<std::pair<std::string, std::string>> wantHeaders = {
      {"Content-Type", "text/html; charset=utf-8"}};  // and no cross-origin headers

  for (const char* method : {"GET", "POST", "OPTIONS", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    HttpRequest request;
    request.method = method;
    request.target = "/admin";
    if (std::string(method) == "POST") request.body = R"({"addresses":["x"]})";

    const HttpResponse response = handleAdmin(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, wantHeaders);
    EXPECT_EQ(response.body, page);  // byte for byte, so a stale embed fails here
  }
}

}  // namespace
}  // namespace vostrel::service
