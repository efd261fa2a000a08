// Instances that disagree on how webhooks are signed: two services on one
// Redis, one with CALLBACK_SECRET and one without. The one whose settings
// are not in force says why, is red, and sends nothing; every webhook
// arrives signed.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <set>

#include <boost/json.hpp>

#include "tests/support/eventually.h"
#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_probe.h"
#include "tests/support/service_process.h"
#include "tests/support/stub_http_server.h"
#include "tests/support/trongrid_standin.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

constexpr char kSecret[] = "s3cr3t-shared";

// sha256=<hex HMAC-SHA256(secret, "<timestamp>.<body>")>, as README's
// receiver computes it.
std::string expectedSignature(const std::string& timestamp, const std::string& body) {
  const std::string message = timestamp + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // sizeof counts the terminating NUL, so the key length passed is 14 - 1 = 13 bytes. The raw
  // digest goes into mac and its length into len, 32 for SHA-256.
  HMAC(EVP_sha256(), kSecret, static_cast<int>(sizeof kSecret - 1),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    // High half of the byte first: 0x3f gives indexes 3 and 15, so "3f". The 32 bytes become 64
    // lower-case digits after the prefix.
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0xf];
  }
  return hex;
}

TEST(DeliverySettings, AnInstanceWithoutTheSecretSendsNothingAndIsRed) {
  RedisServer redis;
  auto check = redis.client();
  TronGridStandIn trongrid;
  StubHttpServer receiver([](const StubRequest&) { return StubResponse{}; });
  const std::vector<std::string> addrs = {"TWatchA", "TWatchB"};
  ASSERT_TRUE(check->sadd("vostrel:addresses", addrs).ok());

  // Both environments differ in port and secret alone, so a difference in behaviour comes from the
  // secret.
  const auto env = [&](int port, bool withSecret) {
    std::map<std::string, std::string> e{{"REDIS_ADDR", redis.addr()},
                                         {"PORT", "127.0.0.1:" + std::to_string(port)},
                                         {"CALLBACK_URL", receiver.baseUrl() + "/hook"},
                                         {"POLL_INTERVAL", "200ms"},
                                         {"TRONGRID_URL", trongrid.baseUrl()}};
    if (withSecret) e["CALLBACK_SECRET"] = kSecret;
    return e;
  };
  const int signerPort = freePort();
  ServiceProcess signer(env(signerPort, true));
  ASSERT_TRUE(signer.waitFor("vostrel listen", seconds(10))) << signer.stderrText();
  const int oddPort = freePort();
  ServiceProcess odd(env(oddPort, false));
  const std::string line =
      "[vostrel] delivery settings: this instance takes no deliveries: CALLBACK_SECRET is unset here, but the "
      "webhooks of the instances sharing this Redis are signed (vostrel:delivery_settings); the other instances "
      "deliver. Give it the settings in force, or start it once with CALLBACK_SETTINGS=replace to make its "
      "own the ones in force\n";
  ASSERT_TRUE(odd.waitFor("vostrel listen", seconds(10))) << odd.stderrText();
  // Checked without waiting: the explanation must already be on stderr when the service reports
  // that it listens.
  ASSERT_NE(odd.stderrText().find(line), std::string::npos) << odd.stderrText();

  constexpr int kPayments = 20;
  int64_t ts = 1700000000000;
  for (int i = 0; i < kPayments; ++i) {
    StandInTransfer t;
    t.txId = "tx-" + std::to_string(i);
    t.from = "TPayer";
    // Even payments go to TWatchA and odd ones to TWatchB, ten each.
    t.to = addrs[static_cast<size_t>(i) % addrs.size()];
    t.blockTs = (ts += 1000);
    trongrid.addTransfer(t);
  }
  // At least, not exactly, 20: a repeated webhook is tolerated here, and the set below counts
  // distinct payments.
  ASSERT_TRUE(eventually([&] { return receiver.requestCount() >= static_cast<size_t>(kPayments); }, seconds(20)));
  // A webhook the odd one sent late would come within its next passes.
  EXPECT_TRUE(awaitPasses(oddPort));
  // The receiver can count a request before its entry leaves the stream, so the length is polled
  // until it reaches 0.
  EXPECT_TRUE(eventually([&] { return check->command({"xlen", "vostrel:deliveries"})->integer == 0; }));

  std::set<std::string> delivered;
  for (const StubRequest& r : receiver.requests()) {
    const std::string tx(boost::json::parse(r.body).at("order").at("tx_id").as_string());
    SCOPED_TRACE(tx);
    delivered.insert(tx);
    const std::string timestamp = r.header("X-Vostrel-Timestamp");
    ASSERT_FALSE(timestamp.empty());
    // Computed over the body as received; parsing and serializing it again could change bytes and
    // so the signature.
    EXPECT_EQ(r.header("X-Vostrel-Signature"), expectedSignature(timestamp, r.body));
  }
  EXPECT_EQ(delivered.size(), static_cast<size_t>(kPayments));

  // The odd one: one line, red with the reason; the other green.
  const std::string said = odd.stderrText();
  // First and last occurrence coincide when the line appears once. Both would also be npos if it
  // were absent, which the earlier assertion rules out.
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;
  EXPECT_EQ(said.find("callback ->"), std::string::npos) << said;
  const std::optional<HttpAnswer> red = httpCall(oddPort, "GET", "/healthz");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->status, 503) << red->body;
  EXPECT_NE(red->body.find("\"delivery_settings\""), std::string::npos) << red->body;
  EXPECT_NE(red->body.find("CALLBACK_SECRET is unset here, but the webhooks of the instances sharing this Redis "
                           "are signed"),
            std::string::npos)
      << red->body;
  const std::optional<HttpAnswer> green = httpCall(signerPort, "GET", "/healthz");
  ASSERT_TRUE(green);
  EXPECT_EQ(green->status, 200) << green->body;
  // Being red must not end the process: the odd instance still runs after answering 503.
  EXPECT_TRUE(signer.running() && odd.running());
  for (const std::string& text : {said, signer.stderrText()}) EXPECT_EQ(text.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace vostrel::testing
