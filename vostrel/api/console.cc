#include "vostrel/api/console.h"

#include <initializer_list>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "vostrel/api/addresses.h"
#include "vostrel/api/envelope.h"
#include "vostrel/base/text.h"
#include "vostrel/base/json.h"
#include "vostrel/redis/schema.h"
#include "vostrel/base/metrics.h"
#include "vostrel/watch/order.h"

namespace vostrel::service {
namespace {

constexpr char kTxIdsRequired[] = "tx_ids required";

constexpr int64_t kDefaultPayments = 50, kMaxPayments = 500;
constexpr int64_t kDefaultFailed = 100, kMaxFailed = 1000;

// Takes each failed element named in ARGV off the failed list (KEYS[1]) and,
// when one was still there, queues the delivery again (KEYS[2]) with
// resend=1. ARGV holds one group per transaction id:
//   n, tx_id, address, order, attempts, element_1 .. element_n
// (the elements are every failed entry of that id; the fields come from the
// newest). Answers the ids queued. Atomic, so a delivery resent by two
// callers at once is queued once.
constexpr char kResendScript[] = R"lua(
local resent = {}
local i = 1
while i <= #ARGV do
  local n = tonumber(ARGV[i])
  local removed = 0
  for j = 1, n do
    removed = removed + redis.call('LREM', KEYS[1], 1, ARGV[i + 4 + j])
  end
  if removed > 0 then
    redis.call('XADD', KEYS[2], '*', 'tx_id', ARGV[i + 1], 'address', ARGV[i + 2],
               'order', ARGV[i + 3], 'attempts', ARGV[i + 4], 'resend', '1')
    resent[#resent + 1] = ARGV[i + 1]
  end
  i = i + 5 + n
end
return resent
)lua";

// The first value of name in the raw query, each part decoded as forms are
// (%XX, and '+' for space); nullopt when it is not there. A pair with a
// broken escape is skipped, as Go's url.ParseQuery skips it.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::optional<std::string> key = percentDecode(pair.substr(0, eq), true);
    if (key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    if (std::optional<std::string> value = percentDecode(pair.substr(eq + 1), true)) return value;
  }
  return std::nullopt;
}

// The limit parameter: def when absent, nullopt when not a whole number from
// 1 to max.
std::optional<int64_t> readLimit(const HttpRequest& r, int64_t def, int64_t max) {
  const std::optional<std::string> text = queryValue(r.rawQuery(), "limit");
  if (!text) return def;
  return parseInteger<int64_t>(*text, 1, max);
}

std::string limitMessage(int64_t max) {
  return "limit must be a whole number from 1 to " + std::to_string(max);
}

// Strict field reads for the lists this system writes itself: the value
// must be of the field's JSON type (null is refused too). *seen is set.
bool textField(json::Reader& r, std::string* out, bool* seen) {
  if (r.peek() != json::Reader::Kind::kString) return r.fail();
  *seen = true;
  return r.readString(out);
}

bool intField(json::Reader& r, int64_t* out, bool* seen) {
  if (r.peek() != json::Reader::Kind::kNumber) return r.fail();
  *seen = true;
  return json::readInt64(r, out);
}

bool allSeen(std::initializer_list<bool> seen) {
  for (bool s : seen)
    if (!s) return false;
  return true;
}

// An order object as written by the per-transfer step; false when a field
// is missing or of another type.
bool readOrder(json::Reader& r, OrderInfo* order) {
  if (!r.enterObject()) return false;
  bool from = false, to = false, value = false, txId = false, blockTs = false;
  std::string name;
  while (r.nextMember(&name)) {
    if (name == "from") textField(r, &order->from, &from);
    else if (name == "to") textField(r, &order->to, &to);
    else if (name == "value") textField(r, &order->value, &value);
    else if (name == "tx_id") textField(r, &order->txId, &txId);
    else if (name == "block_ts") intField(r, &order->blockTs, &blockTs);
    else r.skipValue();
  }
  return r.ok() && allSeen({from, to, value, txId, blockTs});
}

bool orderField(json::Reader& r, OrderInfo* out, bool* seen) {
  if (r.peek() != json::Reader::Kind::kObject) return r.fail();
  *seen = true;
  return readOrder(r, out) || r.fail();
}

// One element of the recent list, {"address":..,"order":{..}}, written back
// with the order's members in field order.
std::optional<json::Value> readPayment(std::string_view text) {
  json::Reader r(text);
  std::string address;
  OrderInfo order;
  bool hasAddress = false, hasOrder = false;
  if (!r.enterObject()) return std::nullopt;
  std::string name;
  while (r.nextMember(&name)) {
    if (name == "address") textField(r, &address, &hasAddress);
    else if (name == "order") orderField(r, &order, &hasOrder);
    else r.skipValue();
  }
  if (!r.ok() || !r.atEnd() || !allSeen({hasAddress, hasOrder})) return std::nullopt;
  return json::Value(
      json::Value::Table{{"address", std::move(address)}, {"order", order.toJson()}});
}

struct FailedDelivery {
  std::string txId, address, error;
  int64_t attempts = 0, failedAt = 0;
  OrderInfo order;
};

// One element of the failed list; nullopt when it is not of that form.
std::optional<FailedDelivery> readFailed(std::string_view text) {
  json::Reader r(text);
  FailedDelivery f;
  bool txId = false, address = false, error = false, attempts = false, failedAt = false,
       order = false;
  if (!r.enterObject()) return std::nullopt;
  std::string name;
  while (r.nextMember(&name)) {
    if (name == "tx_id") textField(r, &f.txId, &txId);
    else if (name == "address") textField(r, &f.address, &address);
    else if (name == "error") textField(r, &f.error, &error);
    else if (name == "attempts") intField(r, &f.attempts, &attempts);
    else if (name == "failed_at") intField(r, &f.failedAt, &failedAt);
    else if (name == "order") orderField(r, &f.order, &order);
    else r.skipValue();
  }
  if (!r.ok() || !r.atEnd() || !allSeen({txId, address, error, attempts, failedAt, order}))
    return std::nullopt;
  return f;
}

json::Value failedJson(const FailedDelivery& f) {
  return json::Value::Table{{"address", f.address},   {"attempts", f.attempts},
                            {"error", f.error},       {"failed_at", f.failedAt},
                            {"order", f.order.toJson()}, {"tx_id", f.txId}};
}

// The elements of an array reply as texts; nullopt when the command failed.
std::optional<std::vector<std::string>> stringElements(const RedisReply& reply) {
  if (reply.failed() || reply.kind != RedisReply::Kind::kArray) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const RedisReply& e : reply.elements) out.push_back(e.str);
  return out;
}

// The body's transaction ids, trimmed, blanks and repeats dropped; nullopt
// when the body cannot be read. Read as the address bodies are: the first
// JSON value, member names matched as Go matches them.
std::optional<std::vector<std::string>> readResendRequest(std::string_view body) {
  json::Reader r(body);
  std::vector<std::string> ids;
  if (r.peek() == json::Reader::Kind::kNull) {
    if (!r.readNull()) return std::nullopt;
  } else {
    if (!r.enterObject()) return std::nullopt;
    std::string name;
    while (r.nextMember(&name)) {
      if (json::nameMatches(name, "tx_ids")) {
        json::readStringList(r, &ids);
      } else {
        r.skipValue();
      }
    }
    if (!r.ok()) return std::nullopt;
  }
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (std::string& id : trimAddrs(ids))
    if (seen.insert(id).second) unique.push_back(std::move(id));
  return unique;
}

}  // namespace

std::string explorerTxUrl(const std::string& setting) {
  if (setting.empty()) return kDefaultExplorerTxUrl;
  if (setting == "off") return "";
  return setting;
}

ConsoleApi::ConsoleApi(std::shared_ptr<RedisClient> rdb, ConsoleOptions options,
                       size_t maxThreads)
    : rdb_(std::move(rdb)), options_(std::move(options)), pool_(maxThreads) {}

HttpResponse ConsoleApi::handlePayments(const HttpRequest& r) {
  if (auto refusal = refuseOtherMethods(r, "GET")) return *refusal;
  const std::optional<int64_t> limit = readLimit(r, kDefaultPayments, kMaxPayments);
  if (!limit) return envelope(false, limitMessage(kMaxPayments));
  const std::optional<std::vector<std::string>> texts = stringElements(
      rdb_->command({"LRANGE", keys::kRecentPayments, "0", std::to_string(*limit - 1)}));
  if (!texts) return envelope(false, kRedisError);
  json::Value::Array payments;
  for (const std::string& text : *texts)
    if (std::optional<json::Value> p = readPayment(text)) payments.push_back(std::move(*p));
  return envelope(true, "ok",
                  json::Value::Table{{"explorer_tx_url", options_.explorerTxUrl},
                                     {"payments", std::move(payments)}});
}

HttpResponse ConsoleApi::handleDeliveries(const HttpRequest& r) {
  if (auto refusal = refuseOtherMethods(r, "GET")) return *refusal;
  const std::optional<int64_t> limit = readLimit(r, kDefaultFailed, kMaxFailed);
  if (!limit) return envelope(false, limitMessage(kMaxFailed));
  const RedisReply queue = rdb_->command({"XLEN", keys::kDeliveryStream});
  const RedisReply total = rdb_->command({"LLEN", keys::kFailedDeliveries});
  const std::optional<std::vector<std::string>> texts = stringElements(
      rdb_->command({"LRANGE", keys::kFailedDeliveries, "0", std::to_string(*limit - 1)}));
  if (queue.kind != RedisReply::Kind::kInteger || total.kind != RedisReply::Kind::kInteger ||
      !texts)
    return envelope(false, kRedisError);
  json::Value::Array failed;
  for (const std::string& text : *texts)
    if (std::optional<FailedDelivery> f = readFailed(text)) failed.push_back(failedJson(*f));
  return envelope(true, "ok",
                  json::Value::Table{{"failed", std::move(failed)},
                                     {"failed_total", static_cast<int64_t>(total.integer)},
                                     {"queue_length", static_cast<int64_t>(queue.integer)}});
}

HttpResponse ConsoleApi::handleDeliveriesResend(const HttpRequest& r) {
  if (auto refusal = refuseOtherMethods(r, "POST")) return *refusal;
  const std::optional<std::vector<std::string>> ids = readResendRequest(r.body);
  if (!ids) return envelope(false, kInvalidJson);
  if (ids->empty()) return envelope(false, kTxIdsRequired);

  const std::optional<std::vector<std::string>> texts =
      stringElements(rdb_->command({"LRANGE", keys::kFailedDeliveries, "0", "-1"}));
  if (!texts) return envelope(false, kRedisError);
  // Per requested id, every failed element of it (newest first) and the
  // newest one's fields.
  struct Group {
    std::optional<FailedDelivery> newest;
    std::vector<std::string> elements;
  };
  std::vector<Group> groups(ids->size());
  for (const std::string& text : *texts) {
    std::optional<FailedDelivery> f = readFailed(text);
    if (!f) continue;
    for (size_t i = 0; i < ids->size(); ++i) {
      if ((*ids)[i] != f->txId) continue;
      if (!groups[i].newest) groups[i].newest = *f;
      groups[i].elements.push_back(text);
    }
  }
  std::vector<std::string> args = {"EVAL", kResendScript, "2", keys::kFailedDeliveries,
                                   keys::kDeliveryStream};
  for (const Group& g : groups) {
    if (!g.newest) continue;
    args.insert(args.end(), {std::to_string(g.elements.size()), g.newest->txId, g.newest->address,
                             g.newest->order.jsonText(), std::to_string(g.newest->attempts)});
    args.insert(args.end(), g.elements.begin(), g.elements.end());
  }
  std::vector<std::string> resent;
  if (args.size() > 5) {
    std::optional<std::vector<std::string>> queued = stringElements(rdb_->command(args));
    if (!queued) return envelope(false, kRedisError);
    resent = std::move(*queued);
    metrics::count("vostrel_deliveries_resent_total", {}, static_cast<double>(resent.size()));
  }
  return envelope(true, "ok", json::Value::Table{{"resent", json::Value::strings(resent)}});
}

}  // namespace vostrel::service
