/*
 * Builds both sides of an announcement test: the payment put on the simulated chain with the
 * service's settings and cursors, and the exact texts the service should then write. Expected JSON
 * is joined by hand rather than serialized, so that member order and number format are compared
 * byte for byte. The remaining helpers read back what was really announced, from the Redis stream,
 * the webhook receiver and the log.
 */
#include "tests/support/announcements.h"

#include <cstdio>

#include "vostrel/tron/address.h"

namespace vostrel::testing {

// The buffer holds "0x", 40 digits and the terminating zero, 43 in all. For n = 255 the digits are
// 38 zeros and "ff". The result is dereferenced unchecked, as this form is expected to convert.
std::string numberedAddress(int n) {
  char hex[43];
  std::snprintf(hex, sizeof hex, "0x%040x", n);
  return *tronAddressFromHex(hex);
}

// The two copies must agree in every shared member, or the scan modes would find different
// payments. Only the event carries eventIndex.
void recordOnChain(TronGridStandIn& trongrid, const ChainTransfer& t) {
  StandInTransfer listed;
  listed.txId = t.txId;
  listed.from = t.from;
  listed.to = t.to;
  listed.value = t.value;
  listed.blockTs = t.blockTs;
  trongrid.addTransfer(listed);
  StandInEvent event;
  event.txId = t.txId;
  event.from = t.from;
  event.to = t.to;
  event.value = t.value;
  event.blockTs = t.blockTs;
  event.eventIndex = t.eventIndex;
  trongrid.events().add(event);
}

std::map<std::string, std::string> serviceEnv(const std::string& redisAddr, int port,
                                              const TronGridStandIn& trongrid, const std::string& mode,
                                              const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env{{"REDIS_ADDR", redisAddr},
                                         {"PORT", "127.0.0.1:" + std::to_string(port)},
                                         {"NOTIFY_STREAM", kNotifyStream},
                                         {"POLL_INTERVAL", "200ms"},
                                         {"SCAN_MODE", mode},
                                         {"TRONGRID_RPS", "0"},
                                         {"TRONGRID_URL", trongrid.baseUrl()}};
  // Applied last, so an extra entry replaces a default of the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// Write errors are dropped here, so a failed set shows up only later, in what the scan finds.
void setCursors(RedisClient& client, const std::vector<std::string>& addrs, int64_t ts) {
  for (const std::string& a : addrs) (void)client.set("vostrel:last_ts:" + a, std::to_string(ts));
  (void)client.set(std::string("vostrel:scan_ts:") + kUsdt, std::to_string(ts));
}

std::vector<Fields> streamEntries(RedisClient& client, const std::string& key) {
  std::vector<Fields> out;
  // A failed command reads as an empty stream.
  const RedisReply entries = client.command({"XRANGE", key, "-", "+"}).valueOr(RedisReply());
  for (const RedisReply& e : entries.elements) {
    // An entry is a pair: its id and a flat list of names and values. The list a, 1, b, 2 becomes
    // the pairs (a, 1) and (b, 2).
    if (e.elements.size() != 2) continue;
    Fields fields;
    const auto& kv = e.elements[1].elements;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) fields.emplace_back(kv[i].str, kv[i + 1].str);
    out.push_back(std::move(fields));
  }
  return out;
}

std::string Announced::orderJson() const {
  return "{\"from\":\"" + from + "\",\"to\":\"" + address + "\",\"value\":\"" + value + "\",\"tx_id\":\"" +
         txId + "\",\"block_ts\":" + std::to_string(blockTs) + "}";
}

Fields Announced::streamFields() const {
  // The outer object is left open so that the place can still be added before the closing brace.
  std::string data = "{\"address\":\"" + address + "\",\"order\":" + orderJson();
  if (place == 0) return {{"address", address}, {"data", data + "}"}};
  return {{"address", address},
          {"data", data + ",\"place\":" + std::to_string(place) + "}"},
          {"place", std::to_string(place)}};
}

std::string Announced::webhookBody() const {
  std::string body = "{\"address\":\"" + address + "\",\"event\":\"usdt.received\",\"order\":" + orderJson();
  if (place != 0) body += ",\"place\":" + std::to_string(place);
  return body + "}";
}

// With txId "ab12" and address "TTo", place 0 gives "ab12:TTo" and place 2 gives "ab12:TTo:2".
std::string Announced::deliveryId() const {
  return txId + ":" + address + (place == 0 ? "" : ":" + std::to_string(place));
}

std::map<std::string, std::vector<std::string>> webhooksById(const StubHttpServer& receiver) {
  std::map<std::string, std::vector<std::string>> out;
  // A delivery sent again adds to the list of its id, so repeats stay visible.
  for (const StubRequest& r : receiver.requests()) out[r.header("X-Vostrel-Delivery")].push_back(r.body);
  return out;
}

size_t linesWith(const std::string& log, const std::string& needle) {
  size_t n = 0;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    // The last line may lack a line feed. A final line feed adds no empty line: "a\nb\n" counts as
    // two lines.
    if (end == std::string::npos) end = log.size();
    if (std::string_view(log).substr(start, end - start).find(needle) != std::string_view::npos) ++n;
    start = end + 1;
  }
  return n;
}

}  // namespace vostrel::testing
