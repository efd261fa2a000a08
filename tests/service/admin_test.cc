#include "vostrel/api/admin.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/admin_source.h"

namespace vostrel::service {
namespace {

using testing::readSourcePage;

TEST(AdminPage, EveryMethodGetsThePageAsBuilt) {
  const std::string page = readSourcePage();
  ASSERT_FALSE(page.empty());
  const std::vector<std::pair<std::string, std::string>> wantHeaders = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", contentSecurityPolicy(page)},
      {"X-Frame-Options", "DENY"}};  // and no cross-origin headers

  for (const char* method : {"GET", "POST", "OPTIONS", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    HttpRequest request;
    request.method = method;
    request.target = "/admin";
    if (std::string(method) == "POST") request.body = R"({"addresses":["x"]})";

    const HttpResponse response = handleAdmin(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, wantHeaders);
    EXPECT_EQ(response.bodyText(), page);  // byte for byte, so a stale embed fails here
  }
}

// Hashes from `printf %s TEXT | openssl dgst -sha256 -binary | base64`.
TEST(AdminPage, PolicyAllowsExactlyThePagesInlineScriptsAndStyles) {
  const std::string tail =
      "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  const std::string hello = "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='";  // alert('Hello, world.');
  const std::string bodyRule = "'sha256-fJgEClQWV1hGkK4qHMO0KotTsVnMYMXTq7/suurGyUo='";  // body{}
  const std::string a = "'sha256-ypeBEsobvcr6wjGzmiPcTaeG7/gUfE5yuYB3ha/uSLs='";
  const std::string b = "'sha256-PiPoFgA5WUoziU9lZOGxNIu9egCI1CxKy3PurtWcAJ0='";
  const std::string empty = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";
  const std::string lines = "'sha256-F4wm3/HuV6MrPWziU0ZEzTNInvfl5dk7Nc+6nvtdZFo='";  // "\nx()\n"
  struct Case {
    std::string name, page, scripts, styles;
  };
  const std::vector<Case> cases = {
      {"nothing inline", "<p>hi</p>", "'none'", "'none'"},
      {"one of each", "<style>body{}</style><script>alert('Hello, world.');</script>", hello, bodyRule},
      {"attributes, case and line breaks", "<SCRIPT type=\"module\">\nx()\n</Script >", lines, "'none'"},
      {"several, in page order", "<script>a</script><style>a</style><script>b</script><style></style>",
       a + " " + b, a + " " + empty},
      {"external script, comment and lookalike tags",
       "<script src=\"/x.js\"></script><!-- <script>b</script> --><scripts>b</scripts><script>a</script>", a,
       "'none'"},
      {"a style tag inside a script is its text", "<script>x='<style>a</style>'</script>",
       "'sha256-bf/86hYPMThuD953FT7hZKtFAgg7iP3o+qKvQRQ2XFE='", "'none'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(contentSecurityPolicy(c.page),
              "default-src 'none'; script-src " + c.scripts + "; style-src " + c.styles + tail);
  }
  // The served page has one inline script and one inline style.
  const std::string policy = contentSecurityPolicy(readSourcePage());
  EXPECT_EQ(policy.find("script-src 'sha256-"), policy.find("script-src "));
  EXPECT_EQ(policy.find("style-src 'sha256-"), policy.find("style-src "));
}

}  // namespace
}  // namespace vostrel::service
