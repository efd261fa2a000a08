// The /admin answer's Content-Security-Policy, byte for byte, against hashes
// of the page's inline style and script that OpenSSL computes here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "vostrel/api/admin.h"
#include "tests/support/admin_source.h"

namespace vostrel::service {
namespace {

using testing::readSourcePage;

std::string opensslHashSource(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr), 1);
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written)) + "'";
}

// What lies between open and close, which occur once each in page.
std::string_view onlyElement(std::string_view page, std::string_view open, std::string_view close) {
  const size_t begin = page.find(open);
  const size_t end = page.find(close);
  EXPECT_NE(begin, std::string_view::npos) << open;
  EXPECT_EQ(page.find(open, begin + 1), std::string_view::npos) << open << " more than once";
  EXPECT_EQ(page.find(close, end + 1), std::string_view::npos) << close << " more than once";
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return {};
  return page.substr(begin + open.size(), end - begin - open.size());
}

TEST(AdminPolicy, HeaderHashesThePagesStyleAndScriptAsOpenSslDoes) {
  const std::string page = readSourcePage();
  const std::string_view style = onlyElement(page, "<style>", "</style>");
  const std::string_view script = onlyElement(page, "<script>", "</script>");
  ASSERT_GT(style.size(), 64u);  // several blocks each
  ASSERT_GT(script.size(), 64u);
  const std::string want = "default-src 'none'; script-src " + opensslHashSource(script) +
                           "; style-src " + opensslHashSource(style) +
                           "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

  HttpRequest request;
  request.method = "GET";
  request.target = "/admin";
  const HttpResponse response = handleAdmin(request);
  size_t policies = 0;
  for (const auto& [name, value] : response.headers) {
    if (name != "Content-Security-Policy") continue;
    ++policies;
    EXPECT_EQ(value, want);
  }
  EXPECT_EQ(policies, 1u);
}

}  // namespace
}  // namespace vostrel::service
