/*
 * Answers the console's three JSON routes from Redis: recent payments, failed deliveries with the
 * queue's length, and the resending of failed deliveries. registerConsoleRoutes wraps each handler
 * with offload, which moves the request to pool_, so the waiting for Redis happens there and not
 * on the calling thread. Stored list elements are parsed by readers that check each field they
 * need, and an element that does not fit is left out instead of failing the answer. A resend first
 * reads the list to group elements by transaction id, then lets one script remove and queue them.
 */
#include "cmd/vostrel/console_api.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "cmd/vostrel/api.h"
#include "cmd/vostrel/router.h"
#include "vostrel/json.h"
#include "vostrel/keys.h"
#include "vostrel/metrics.h"
#include "vostrel/order.h"

namespace vostrel::service {
namespace {

constexpr char kMethodNotAllowed[] = "Method not allowed";
constexpr char kInvalidJson[] = "invalid json";
constexpr char kTxIdsRequired[] = "tx_ids required";
constexpr char kRedisError[] = "redis error";

// The caps bound how many elements one answer reads and builds in memory.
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

HttpResponse envelope(bool ok, std::string_view msg, json::Value data = {}) {
  HttpResponse w;
  jsonResp(w, ok, msg, std::move(data));
  return w;
}

// -1 lets the caller use one function both to test a character and to get its value: 'b' gives 11,
// 'g' gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded as forms are: %XX and '+' for space. A broken
// escape is kept as it stands.
std::string queryDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // With the loop's own step this passes the whole escape: "%2C+x" becomes ", x". In "%4" at
      // the end or in "%zz" the '%' is copied alone and the characters after it are read as usual.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of name in the raw query; nullopt when it is not there.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The rest after '&' is taken before the pair is examined, so the continue below still moves
    // on; without an '&' the rest is empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // The name is decoded before it is compared, so "%6Cimit=5" counts as limit.
    if (queryDecode(pair.substr(0, eq)) != name) continue;
    // A name without '=' gives "", just as "limit=" does. That is not the same as absent:
    // readLimit refuses it instead of using the default.
    return eq == std::string_view::npos ? std::string() : queryDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The limit parameter: def when absent, nullopt when not a whole number from
// 1 to max.
std::optional<int64_t> readLimit(const HttpRequest& r, int64_t def, int64_t max) {
  const std::optional<std::string> text = queryValue(r.rawQuery(), "limit");
  if (!text) return def;
  int64_t n = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, n);
  // ptr must reach the end, or "10x" would pass as 10. A number too large for int64 is reported
  // through ec, and "-5" parses but fails n < 1.
  if (ec != std::errc() || ptr != end || text->empty() || n < 1 || n > max) return std::nullopt;
  return n;
}

std::string limitMessage(int64_t max) {
  return "limit must be a whole number from 1 to " + std::to_string(max);
}

// An order object as written by the per-transfer step; nullopt when any
// field is missing or of another type.
std::optional<OrderInfo> readOrder(const boost::json::value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const boost::json::object& o = v->get_object();
  OrderInfo order;
  const boost::json::value* ts = json::findMember(o, "block_ts");
  // The order of this array ties it to the reads below: fields[0] is "from", fields[3] is "tx_id".
  // findMember gives null for a missing member, which the loop tests before the type.
  const boost::json::value* fields[] = {json::findMember(o, "from"), json::findMember(o, "to"),
                                        json::findMember(o, "value"), json::findMember(o, "tx_id")};
  for (const boost::json::value* f : fields)
    if (f == nullptr || !f->is_string()) return std::nullopt;
  // A fraction, or a number written as text, is refused. The type tests are all done before the
  // first read, so no half-filled order is built.
  if (ts == nullptr || !ts->is_int64()) return std::nullopt;
  json::readString(fields[0], &order.From);
  json::readString(fields[1], &order.To);
  json::readString(fields[2], &order.Value);
  json::readString(fields[3], &order.TxID);
  order.BlockTs = ts->get_int64();
  return order;
}

bool readText(const boost::json::object& o, std::string_view name, std::string* out) {
  const boost::json::value* v = json::findMember(o, name);
  return v != nullptr && v->is_string() && json::readString(v, out);
}

bool readInt(const boost::json::object& o, std::string_view name, int64_t* out) {
  const boost::json::value* v = json::findMember(o, name);
  return v != nullptr && v->is_int64() && json::readInt64(v, out);
}

// One element of the recent list, {"address":..,"order":{..}}, written back
// with the order's members in field order.
std::optional<json::Value> readPayment(std::string_view text) {
  const std::optional<boost::json::value> v = json::parseExactlyOne(text);
  if (!v || !v->is_object()) return std::nullopt;
  std::string address;
  if (!readText(v->get_object(), "address", &address)) return std::nullopt;
  std::optional<OrderInfo> order = readOrder(json::findMember(v->get_object(), "order"));
  if (!order) return std::nullopt;
  // Built anew from the fields that were read, so other members of the stored text do not reach
  // the answer.
  return json::Value(
      json::Value::Table{{"address", std::move(address)}, {"order", order->toJson()}});
}

struct FailedDelivery {
  std::string txId, address, error;
  int64_t attempts = 0, failedAt = 0;
  OrderInfo order;
};

// One element of the failed list; nullopt when it is not of that form.
std::optional<FailedDelivery> readFailed(std::string_view text) {
  const std::optional<boost::json::value> v = json::parseExactlyOne(text);
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::object& o = v->get_object();
  FailedDelivery f;
  // The first field that is missing or of the wrong type ends the chain; f may be partly filled by
  // then and is dropped.
  if (!readText(o, "tx_id", &f.txId) || !readText(o, "address", &f.address) ||
      !readText(o, "error", &f.error) || !readInt(o, "attempts", &f.attempts) ||
      !readInt(o, "failed_at", &f.failedAt))
    return std::nullopt;
  std::optional<OrderInfo> order = readOrder(json::findMember(o, "order"));
  if (!order) return std::nullopt;
  f.order = std::move(*order);
  return f;
}

json::Value failedJson(const FailedDelivery& f) {
  return json::Value::Table{{"address", f.address},   {"attempts", f.attempts},
                            {"error", f.error},       {"failed_at", f.failedAt},
                            {"order", f.order.toJson()}, {"tx_id", f.txId}};
}

// The elements of an array reply as texts; nullopt when the command failed.
std::optional<std::vector<std::string>> stringElements(const RedisReply& reply) {
  // An empty array gives an empty vector, not nullopt, so a list with no entries is told apart
  // from a failed command.
  if (reply.failed() || reply.kind != RedisReply::Kind::kArray) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const RedisReply& e : reply.elements) out.push_back(e.str);
  return out;
}

// The body's transaction ids, trimmed, blanks and repeats dropped; nullopt
// when the body cannot be read.
std::optional<std::vector<std::string>> readResendRequest(std::string_view body) {
  const std::optional<boost::json::value> v = json::parseFirst(body);
  if (!v) return std::nullopt;
  std::vector<std::string> ids;
  // A body of null counts as readable but naming no ids, so the caller answers "tx_ids required"
  // and not "invalid json".
  if (v->is_null()) return ids;
  if (!v->is_object()) return std::nullopt;
  if (!json::readStringList(json::findMember(v->get_object(), "tx_ids"), &ids)) return std::nullopt;
  std::vector<std::string> unique;
  std::set<std::string> seen;
  // insert copies the id into seen and tells whether it is new; the move into unique comes after
  // that. First appearances keep their order: a, b, a gives a, b.
  for (std::string& id : trimAddrs(ids))
    if (seen.insert(id).second) unique.push_back(std::move(id));
  return unique;
}

}  // namespace

std::string explorerTxUrl(const std::string& setting) {
  // Apply this once per setting: "off" becomes "", and a second call would turn that "" into the
  // default link.
  if (setting.empty()) return kDefaultExplorerTxUrl;
  if (setting == "off") return "";
  return setting;
}

ConsoleApi::ConsoleApi(std::shared_ptr<RedisClient> rdb, ConsoleOptions options,
                       size_t maxThreads)
    : rdb_(std::move(rdb)), options_(std::move(options)), pool_(maxThreads) {}

AsyncHandler ConsoleApi::offload(HttpResponse (ConsoleApi::*handler)(const HttpRequest&)) {
  // The handler holds a bare this, so the ConsoleApi must outlive the router that keeps it. The
  // request and respond are moved into the task, because it may run after this call has returned;
  // respond is then called on the pool's thread.
  return [this, handler](HttpRequest r, Respond respond) {
    pool_.run([this, handler, r = std::move(r), respond = std::move(respond)] {
      respond((this->*handler)(r));
    });
  };
}

HttpResponse ConsoleApi::handlePayments(const HttpRequest& r) {
  if (r.method != "GET") return envelope(false, kMethodNotAllowed);
  const std::optional<int64_t> limit = readLimit(r, kDefaultPayments, kMaxPayments);
  if (!limit) return envelope(false, limitMessage(kMaxPayments));
  // LRANGE includes its end index, hence limit - 1: a limit of 50 reads elements 0 to 49.
  const std::optional<std::vector<std::string>> texts = stringElements(
      rdb_->command({"LRANGE", keys::kRecentPayments, "0", std::to_string(*limit - 1)}));
  if (!texts) return envelope(false, kRedisError);
  json::Value::Array payments;
  // An unreadable element is skipped without a replacement, so the answer may hold fewer payments
  // than the limit allows.
  for (const std::string& text : *texts)
    if (std::optional<json::Value> p = readPayment(text)) payments.push_back(std::move(*p));
  return envelope(true, "ok",
                  json::Value::Table{{"explorer_tx_url", options_.explorerTxUrl},
                                     {"payments", std::move(payments)}});
}

HttpResponse ConsoleApi::handleDeliveries(const HttpRequest& r) {
  if (r.method != "GET") return envelope(false, kMethodNotAllowed);
  const std::optional<int64_t> limit = readLimit(r, kDefaultFailed, kMaxFailed);
  if (!limit) return envelope(false, limitMessage(kMaxFailed));
  // Three separate commands, so the counts and the list may differ slightly when deliveries move
  // in between. failed_total is the length of the whole list and also counts elements beyond the
  // limit or unreadable ones.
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
  if (r.method != "POST") return envelope(false, kMethodNotAllowed);
  const std::optional<std::vector<std::string>> ids = readResendRequest(r.body);
  if (!ids) return envelope(false, kInvalidJson);
  if (ids->empty()) return envelope(false, kTxIdsRequired);

  // Reads the whole list, with no limit: the failed elements of an id may stand anywhere in it,
  // and the script needs each of them to take the id off completely.
  const std::optional<std::vector<std::string>> texts =
      stringElements(rdb_->command({"LRANGE", keys::kFailedDeliveries, "0", "-1"}));
  if (!texts) return envelope(false, kRedisError);
  // Per requested id, every failed element of it (newest first) and the
  // newest one's fields.
  struct Group {
    std::optional<FailedDelivery> newest;
    std::vector<std::string> elements;
  };
  // groups[i] belongs to (*ids)[i]; an id with no failed element keeps an empty newest.
  std::vector<Group> groups(ids->size());
  for (const std::string& text : *texts) {
    std::optional<FailedDelivery> f = readFailed(text);
    if (!f) continue;
    for (size_t i = 0; i < ids->size(); ++i) {
      if ((*ids)[i] != f->txId) continue;
      // The list runs from newest to oldest, so the first match is the newest and later ones do
      // not replace it.
      if (!groups[i].newest) groups[i].newest = *f;
      // The stored text is kept, not a rewritten form: LREM compares whole values byte for byte,
      // and a text with its members in another order would not be found.
      groups[i].elements.push_back(text);
    }
  }
  // The "2" tells EVAL that two keys follow; what comes after them reaches the script as ARGV.
  std::vector<std::string> args = {"EVAL", kResendScript, "2", keys::kFailedDeliveries,
                                   keys::kDeliveryStream};
  for (const Group& g : groups) {
    if (!g.newest) continue;
    // The element count goes first, as the script steps by 5 + n: a group with two elements takes
    // 7 arguments, and the next one begins right after. A wrong count would misread every later
    // group.
    args.insert(args.end(), {std::to_string(g.elements.size()), g.newest->txId, g.newest->address,
                             g.newest->order.jsonText(), std::to_string(g.newest->attempts)});
    args.insert(args.end(), g.elements.begin(), g.elements.end());
  }
  std::vector<std::string> resent;
  // The five fixed arguments alone mean that no id had a failed element; the script is then not
  // run and resent stays empty.
  if (args.size() > 5) {
    // The ids that come back may be fewer than were sent: when another caller took the elements
    // off after the LRANGE above, LREM removes nothing and the script leaves that id out.
    std::optional<std::vector<std::string>> queued = stringElements(rdb_->command(args));
    if (!queued) return envelope(false, kRedisError);
    resent = std::move(*queued);
    metrics::count("vostrel_deliveries_resent_total", {}, static_cast<double>(resent.size()));
  }
  // Ids that were not queued are not an error: the answer is still ok, and the caller finds them
  // by comparing resent with what it asked for.
  return envelope(true, "ok", json::Value::Table{{"resent", json::Value::strings(resent)}});
}

// wrap goes around the offloaded handler, so what it adds runs before the request is passed on to
// the pool.
void registerConsoleRoutes(Router& router, ConsoleApi& api, const HandlerWrap& wrap) {
  router.handle("/payments", wrap(api.offload(&ConsoleApi::handlePayments)));
  router.handle("/deliveries", wrap(api.offload(&ConsoleApi::handleDeliveries)));
  router.handle("/deliveries/resend", wrap(api.offload(&ConsoleApi::handleDeliveriesResend)));
}

}  // namespace vostrel::service
