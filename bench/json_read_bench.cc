// Decoding a TronGrid page of 50 transfers (with the token details and
// paging data TronGrid sends) with json::Reader, against Boost.JSON parsing
// the same bytes into its value tree, measured in the same run. Prints both
// per page and their ratio.

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "vostrel/tron/trongrid.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string page() {
  std::string body = R"({"data":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) body += ',';
    body += R"({"transaction_id":"d4b7c1e0f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c)" +
            std::to_string(i) +
            R"(","token_info":{"symbol":"USDT","address":"TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t",)"
            R"("decimals":6,"name":"Tether USD"},"block_timestamp":)" +
            std::to_string(1700000000000 + i) +
            R"(,"from":"TJRabPrwbZy45sbavfcjinPJC18kjpRTv8","to":"TVj7RNVHy6thbM7BWdSe9G6gXwKhjhdNZS",)"
            R"("type":"Transfer","value":")" + std::to_string(1000000 + i) + R"("})";
  }
  body += R"(],"success":true,"meta":{"at":1700000001000,"fingerprint":"2TrN+nbbZw5Rqg==",)"
          R"("links":{"next":"https://api.trongrid.io/v1/accounts/x/transactions/trc20?fingerprint=2TrN"},)"
          R"("page_size":50}})";
  return body;
}

template <class F>
double perCallMicros(int rounds, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  const std::string body = page();
  constexpr int kRounds = 20000;
  size_t sink = 0;
  // Warm both up, then measure each twice, interleaved, and keep the best.
  double reader = 1e30, boost = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    const double r = perCallMicros(kRounds, [&] {
      sink += vostrel::decodeTransferPage(body)->transfers.size();
    });
    const double b = perCallMicros(kRounds, [&] { sink += boost::json::parse(body).as_object().size(); });
    if (pass > 0) {
      reader = std::min(reader, r);
      boost = std::min(boost, b);
    }
  }
  std::printf("page of 50 transfers, %zu bytes\n", body.size());
  std::printf("json::Reader decode into transfers: %8.2f us/page\n", reader);
  std::printf("Boost.JSON parse into a value tree: %8.2f us/page (reference)\n", boost);
  std::printf("ratio reader/reference:             %8.2f\n", reader / boost);
  return sink == 0;
}
