// The Standard Webhooks headers and the secret fingerprint, byte for byte
// against values computed with the openssl command line.

#include "vostrel/delivery/signature.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vostrel::service {
namespace {

// "vostrel-test-key-of-24-b" and "previous-key-16b" in the whsec_ form.
constexpr char kSecret[] = "whsec_dm9zdHJlbC10ZXN0LWtleS1vZi0yNC1i";
constexpr char kPrevious[] = "whsec_cHJldmlvdXMta2V5LTE2Yg==";

TEST(StandardWebhooks, HeadersAreExactAndOneSignaturePerSecretOfTheForm) {
  // printf '%s' 'tx1:TAddr.1700000000.{"a":1}' |
  //   openssl dgst -sha256 -mac HMAC -macopt hexkey:<the key's hex> -binary | base64
  const std::string current = "v1,YV1vI/+m/UZhShZrCNsKrdHMbq0lJ1ek9STycBPc5BQ=";
  const std::string previous = "v1,PFMUmtICBVLFySrNcM+5dw04M24NXWVawu0yFim+sfY=";
  // printf '%s' '1700000000.{"a":1}' | openssl dgst -sha256 -hmac "$kSecret": the
  // secret's text as given.
  const std::string vostrel =
      "X-Vostrel-Signature: sha256=0c18447731982839d69d37dfddcea330fd6599592cd69a7f3f6d77f7803d7a79";
  struct Case {
    const char* name;
    std::string secret;
    std::string previous;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no secret", "", "", {}},
      {"whsec_ secret",
       kSecret,
       "",
       {"X-Vostrel-Timestamp: 1700000000", vostrel, "webhook-id: tx1:TAddr", "webhook-timestamp: 1700000000",
        "webhook-signature: " + current}},
      {"rotation: both signed, the current one first",
       kSecret,
       kPrevious,
       {"X-Vostrel-Timestamp: 1700000000", vostrel, "webhook-id: tx1:TAddr", "webhook-timestamp: 1700000000",
        "webhook-signature: " + current + " " + previous}},
      {"rotation from a plain secret: one Standard Webhooks signature",
       kSecret,
       "plain-old",
       {"X-Vostrel-Timestamp: 1700000000", vostrel, "webhook-id: tx1:TAddr", "webhook-timestamp: 1700000000",
        "webhook-signature: " + current}},
      // printf '%s' '1700000000.{"a":1}' | openssl dgst -sha256 -hmac Jefe
      {"plain secret: today's two headers alone",
       "Jefe",
       "",
       {"X-Vostrel-Timestamp: 1700000000",
        "X-Vostrel-Signature: sha256=fa5f6481efc59da48b19c9dc10196c9953e5651f8304b3a318b6b87d70272e0a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webhookSignatureHeaders(c.secret, c.previous, "tx1:TAddr", 1700000000, R"({"a":1})"), c.want);
  }
}

TEST(StandardWebhooks, KeyIsTheStrictBase64AfterThePrefix) {
  struct Case {
    const char* secret;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {kSecret, "vostrel-test-key-of-24-b"},
      {kPrevious, "previous-key-16b"},
      {"whsec_YQ==", "a"},
      {"whsec_YWI=", "ab"},
      {"whsec_+/8=", std::string("\xfb\xff", 2)},
      {"whsec_", std::nullopt},          // no key
      {"whsec_YQ", std::nullopt},        // unpadded
      {"whsec_YR==", std::nullopt},      // bits past the key
      {"whsec_YQ==YQ==", std::nullopt},  // padding inside
      {"whsec_Y Q=", std::nullopt},
      {"whsec_YQ-_", std::nullopt},      // the URL alphabet
      {"YQ==", std::nullopt},            // not the form
      {"Whsec_YQ==", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(standardWebhooksKey(c.secret), c.key);
  }
  for (const std::string bytes : {"", "a", "ab", "abc", "abcd", "\x00\xff\x10"}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(base64Encode("vostrel-test-key-of-24-b"), "dm9zdHJlbC10ZXN0LWtleS1vZi0yNC1i");
}

TEST(SecretFingerprint, IsTheHmacOfTheLabelKeyedWithTheSecret) {
  // printf '%s' 'vostrel delivery settings: CALLBACK_SECRET' | openssl dgst -sha256 -hmac s3cr3t
  EXPECT_EQ(secretFingerprint("s3cr3t"), "92709a4d9ee4e213c471c2411a38d41ac467bede5fa45ade6a37f398f109194e");
  EXPECT_NE(secretFingerprint("s3cr3t "), secretFingerprint("s3cr3t"));
}

}  // namespace
}  // namespace vostrel::service
