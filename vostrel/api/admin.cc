/*
 * Serves one embedded HTML page under a policy that names its inline code by hash. During static
 * initialization the page is scanned for inline elements, their contents are hashed and the policy
 * text is built, so handleAdmin only fills in headers and points at the shared body. It must not
 * run before this file's constants are initialized.
 */
#include "vostrel/api/admin.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vostrel/base/sha256.h"
#include "vostrel/base/text.h"
#include "vostrel/delivery/signature.h"

namespace vostrel::service {

// Generated from admin.html by the build (cmake/embed.cmake).
extern const unsigned char kAdminHtml[];
extern const std::size_t kAdminHtmlSize;

namespace {

// Where needle (lower case) next occurs in text from from on, ignoring ASCII
// case; npos when nowhere.
size_t findIgnoreCase(std::string_view text, std::string_view needle, size_t from) {
  // Adding on the left, rather than subtracting the needle's length, keeps the unsigned arithmetic
  // from wrapping when text is the shorter.
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && asciiLower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// "'sha256-<base64>'" of text, as a CSP source expression.
std::string hashSource(std::string_view text) {
  const Sha256Digest digest = sha256(text);
  return "'sha256-" + base64Encode({reinterpret_cast<const char*>(digest.data()), digest.size()}) + "'";
}

// The contents of the page's inline <script> (without src) and <style>
// elements, in page order; comments are skipped.
void inlineElements(std::string_view page, std::vector<std::string_view>& scripts,
                    std::vector<std::string_view>& styles) {
  size_t at = 0;
  while ((at = page.find('<', at)) != std::string_view::npos) {
    // Tested before the tags, so that a <script> inside a comment gets no hash. An unclosed
    // comment ends the scan, keeping what was found so far.
    if (page.substr(at, 4) == "<!--") {
      const size_t end = page.find("-->", at + 4);
      if (end == std::string_view::npos) return;
      at = end + 3;
      continue;
    }
    const bool script = startsWithIgnoreCase(page.substr(at), "<script");
    const bool style = !script && startsWithIgnoreCase(page.substr(at), "<style");
    const size_t nameEnd = at + (script ? 7 : 6);
    // The name must end here: "<scripts>" is no script element. The size test comes before
    // page[nameEnd] is read.
    if ((!script && !style) || nameEnd >= page.size() ||
        !(page[nameEnd] == '>' || page[nameEnd] == ' ' || page[nameEnd] == '\t' || page[nameEnd] == '\n' ||
          page[nameEnd] == '\r' || page[nameEnd] == '\f' || page[nameEnd] == '/')) {
      ++at;
      continue;
    }
    const size_t tagEnd = page.find('>', nameEnd);
    if (tagEnd == std::string_view::npos) return;
    const size_t contentEnd = findIgnoreCase(page, script ? "</script" : "</style", tagEnd + 1);
    if (contentEnd == std::string_view::npos) return;
    // Hashes match byte for byte, so white space stays. For "<style>a{}</style>", tagEnd is 6 and
    // contentEnd 10, giving the 3 bytes from 7.
    const std::string_view content = page.substr(tagEnd + 1, contentEnd - tagEnd - 1);
    const std::string_view tag = page.substr(nameEnd, tagEnd - nameEnd);
    if (style) {
      styles.push_back(content);
    } else if (findIgnoreCase(tag, "src", 0) == std::string_view::npos) {
      scripts.push_back(content);
    }
    // Resuming at the closing tag passes over the content, so a "<style" within a script's text is
    // not taken for an element.
    at = contentEnd;
  }
}

std::string sources(const std::vector<std::string_view>& contents) {
  // 'none' counts only when it stands alone, so it is used just for an empty list. Either result
  // starts with the space that follows the directive name.
  if (contents.empty()) return " 'none'";
  std::string list;
  for (std::string_view content : contents) list += " " + hashSource(content);
  return list;
}

std::string_view adminPage() {
  return {reinterpret_cast<const char*>(kAdminHtml), kAdminHtmlSize};
}

// Computed once, at start-up.
const std::string kAdminPolicy = contentSecurityPolicy(adminPage());
// One copy of the page, which every answer shares.
const std::shared_ptr<const std::string> kAdminBody = std::make_shared<const std::string>(adminPage());

}  // namespace

std::string contentSecurityPolicy(std::string_view page) {
  std::vector<std::string_view> scripts;
  std::vector<std::string_view> styles;
  inlineElements(page, scripts, styles);
  // The last three directives do not fall back to default-src, so each must be spelled out.
  return "default-src 'none'; script-src" + sources(scripts) + "; style-src" + sources(styles) +
         "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

HttpResponse handleAdmin(const HttpRequest& /*request*/) {
  HttpResponse response;
  response.status = 200;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  response.headers.emplace_back("Content-Security-Policy", kAdminPolicy);
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.sharedBody = kAdminBody;
  return response;
}

}  // namespace vostrel::service
