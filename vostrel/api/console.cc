#include "vostrel/api/console.h"

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vostrel/api/addresses.h"
#include "vostrel/api/envelope.h"
#include "vostrel/api/thread_reads.h"
#include "vostrel/base/json.h"
#include "vostrel/base/quote.h"
#include "vostrel/base/text.h"
#include "vostrel/http/io_thread.h"
#include "vostrel/http/router.h"
#include "vostrel/redis/schema.h"

namespace vostrel::service {
namespace {

constexpr char kTxIdsRequired[] = "tx_ids required";
constexpr char kBadBefore[] = "before must be a next value of an earlier answer";

constexpr int64_t kDefaultPayments = 50, kMaxPayments = 500;
constexpr int64_t kDefaultFailed = 100, kMaxFailed = 1000;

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

ConsoleApi::ConsoleApi(std::shared_ptr<RedisClient> redis, ConsoleOptions options,
                       size_t maxThreads)
    : redis_(redis), queue_(std::move(redis)), options_(std::move(options)), pool_(maxThreads) {}

HttpResponse ConsoleApi::redisError(std::string_view route, const Status& failure) {
  return service::redisError(redisLog_, route, failure.reason());
}

HttpResponse ConsoleApi::handlePayments(const HttpRequest& r) {
  std::variant<HttpResponse, PaymentsQuery> query = readPaymentsQuery(r);
  if (HttpResponse* refusal = std::get_if<HttpResponse>(&query)) return std::move(*refusal);
  HttpResponse out;
  payments(
      std::get<PaymentsQuery>(query),
      [this](std::vector<RedisLane::Command> commands, RedisLane::Done done) { done(redis_->readPipeline(commands)); },
      [&out](HttpResponse answer) { out = std::move(answer); });
  return out;
}

namespace {

// What an I/O thread keeps for GET /payments without a cursor: one shared
// read per limit, since consoles ask for the newest page again and again.
struct NewestPages {
  std::map<int64_t, std::shared_ptr<BatchedRead>> byLimit;
};

}  // namespace

void ConsoleApi::servePayments(HttpRequest r, Respond respond) {
  const std::shared_ptr<RedisLane> lane = threadLane(redis_);
  if (!lane) {
    // Off an I/O thread: the blocking way, on the pool.
    return pool_.run([this, r = std::move(r), respond = std::move(respond)] { respond(handlePayments(r)); });
  }
  std::variant<HttpResponse, PaymentsQuery> query = readPaymentsQuery(r);
  if (HttpResponse* refusal = std::get_if<HttpResponse>(&query)) return respond(std::move(*refusal));
  const PaymentsQuery page = std::get<PaymentsQuery>(query);
  PipelineRead read = [lane](std::vector<RedisLane::Command> commands, RedisLane::Done done) {
    lane->read(std::move(commands), std::move(done));
  };
  if (page.before) return payments(page, std::move(read), std::move(respond));
  IoThread* thread = IoThread::current();
  std::shared_ptr<BatchedRead>& reads =
      thread->local<NewestPages>(this, [] { return std::make_shared<NewestPages>(); }).byLimit[page.limit];
  if (!reads) {
    reads = std::make_shared<BatchedRead>(
        thread->context(),
        [this, page, read = std::move(read)](BatchedRead::Answer answer) { payments(page, read, std::move(answer)); },
        kNewestPageReads);
  }
  reads->get(std::move(respond));
}

std::variant<HttpResponse, ConsoleApi::PaymentsQuery> ConsoleApi::readPaymentsQuery(const HttpRequest& r) {
  if (auto refusal = refuseOtherMethods(r, "GET")) return std::move(*refusal);
  const std::optional<int64_t> limit = readLimit(r, kDefaultPayments, kMaxPayments);
  if (!limit) return envelope(false, limitMessage(kMaxPayments));
  // The cursor counts entries from the list's oldest end, where nothing is
  // added: a page read after new payments came continues where the last
  // one stopped (the cap's trim may repeat an entry, never skip one).
  std::optional<int64_t> before;
  if (const std::optional<std::string> text = queryValue(r.rawQuery(), "before")) {
    before = parseInteger<int64_t>(*text, 1, std::numeric_limits<int64_t>::max());
    if (!before) return envelope(false, kBadBefore);
  }
  return PaymentsQuery{*limit, before};
}

void ConsoleApi::payments(const PaymentsQuery& query, PipelineRead read, std::function<void(HttpResponse)> answer) {
  const std::optional<int64_t> before = query.before;
  const auto pageCommand = [limit = query.limit](int64_t first) {
    const int64_t start = first > 0 ? -first : 0;
    const int64_t stop = first > 0 ? std::min<int64_t>(-first + limit - 1, -1) : limit - 1;
    return RedisLane::Command{"LRANGE", keys::kRecentPayments, std::to_string(start), std::to_string(stop)};
  };
  // The length and the page in one round trip. Without a cursor, or with
  // one inside the list, the page does not depend on the length; a cursor
  // past the list's end answers from its newest entry, read once more.
  const int64_t from = before.value_or(0);
  read({{"LLEN", keys::kRecentPayments}, pageCommand(from)},
       [this, read, answer = std::move(answer), before, from, pageCommand](
           Result<std::vector<RedisReply>> replies) mutable {
         if (!replies) return answer(redisError("GET /payments", replies.status()));
         for (const RedisReply& reply : *replies)
           if (reply.failed()) return answer(redisError("GET /payments", Status::error(reply.str)));
         const RedisReply& lengthReply = (*replies)[0];
         if (lengthReply.kind != RedisReply::Kind::kInteger)
           return answer(redisError("GET /payments", Status::error("LLEN: unexpected reply")));
         const int64_t length = lengthReply.integer;
         if (before && *before <= length) return answer(pageAnswer((*replies)[1], from));
         if (!before) return answer(pageAnswer((*replies)[1], length));
         read({pageCommand(length)},
              [this, answer = std::move(answer), length](Result<std::vector<RedisReply>> again) {
                if (!again) return answer(redisError("GET /payments", again.status()));
                if ((*again)[0].failed())
                  return answer(redisError("GET /payments", Status::error((*again)[0].str)));
                answer(pageAnswer((*again)[0], length));
              });
       });
}

// The answer from the LRANGE reply of the page that ends from entries
// before the list's oldest end.
HttpResponse ConsoleApi::pageAnswer(RedisReply& page, int64_t from) {
  if (page.kind != RedisReply::Kind::kArray)
    return redisError("GET /payments", Status::error("LRANGE: unexpected reply"));
  if (from == 0) page.elements.clear();
  for (const RedisReply& e : page.elements)
    if (e.kind != RedisReply::Kind::kString)
      return redisError("GET /payments", Status::error("LRANGE: unexpected reply"));
  const int64_t rest = from - static_cast<int64_t>(page.elements.size());
  return paymentsAnswer(page.elements, rest);
}

// The answer written out as the envelope of
// {"explorer_tx_url":..,"next":..,"payments":[..]} would be, each entry in
// the form encodePayment gives it (the order's members in field order, the
// place of a further transfer in its transaction). An entry already stored
// in that form is copied as it is; another is decoded and written again;
// one that cannot be read is left out.
HttpResponse ConsoleApi::paymentsAnswer(const std::vector<RedisReply>& entries, int64_t rest) const {
  size_t size = 128 + options_.explorerTxUrl.size();
  for (const RedisReply& e : entries) size += e.str.size() + 1;
  HttpResponse w;
  w.setHeader("Content-Type", "application/json");
  std::string& out = w.body;
  out.reserve(size);
  out += "{\"data\":{\"explorer_tx_url\":";
  json::appendString(out, options_.explorerTxUrl);
  out += ",\"next\":";
  if (rest > 0) {
    out += '"';
    out += std::to_string(rest);
    out += '"';
  } else {
    out += "null";
  }
  out += ",\"payments\":[";
  bool first = true;
  for (const RedisReply& e : entries) {
    if (records::isCanonicalPayment(e.str)) {
      if (!first) out += ',';
      out += e.str;
    } else {
      std::optional<records::Payment> p = records::decodePayment(e.str);
      if (!p) continue;
      if (!first) out += ',';
      out += records::encodePayment(p->address, p->order);
    }
    first = false;
  }
  out += "]},\"msg\":\"ok\",\"ok\":true}\n";
  return w;
}

HttpResponse ConsoleApi::handleDeliveries(const HttpRequest& r) {
  if (auto refusal = refuseOtherMethods(r, "GET")) return *refusal;
  const std::optional<int64_t> limit = readLimit(r, kDefaultFailed, kMaxFailed);
  if (!limit) return envelope(false, limitMessage(kMaxFailed));
  const Result<long long> queued = queue_.length();
  const Result<long long> total = queue_.failedTotal();
  const Result<long long> retrying = queue_.retryPending();
  const Result<std::vector<records::FailedDelivery>> newest = queue_.failed(*limit);
  for (const Status& s : {queued.status(), total.status(), retrying.status(), newest.status()})
    if (!s) return redisError("GET /deliveries", s);
  json::Value::Array failed;
  for (const records::FailedDelivery& f : *newest) failed.push_back(records::failedDeliveryJson(f));
  return envelope(true, "ok",
                  json::Value::Table{{"failed", std::move(failed)},
                                     {"failed_total", static_cast<int64_t>(*total)},
                                     {"queue_length", static_cast<int64_t>(*queued)},
                                     {"retry_pending", static_cast<int64_t>(*retrying)}});
}

HttpResponse ConsoleApi::handleDeliveriesResend(const HttpRequest& r) {
  if (auto refusal = refuseOtherMethods(r, "POST")) return *refusal;
  const std::optional<std::vector<std::string>> ids = readResendRequest(r.body);
  if (!ids) return envelope(false, kInvalidJson);
  if (ids->empty()) return envelope(false, kTxIdsRequired);
  const Result<std::vector<std::string>> resent = queue_.resend(*ids);
  if (!resent) return redisError("POST /deliveries/resend", resent.status());
  return envelope(true, "ok", json::Value::Table{{"resent", json::Value::strings(*resent)}});
}

}  // namespace vostrel::service
