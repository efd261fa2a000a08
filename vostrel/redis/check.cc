/*
 * Detects lost Redis data by a counter key that should never fall, and looks for server settings
 * that put the data at risk. startUp reads the settings, refuses any eviction policy but
 * noeviction and takes the counter's first value into markerSeen_. Each state() call then compares
 * the counter with markerSeen_, and when nextCheck_ is due reads the settings again and raises the
 * counter. Findings stay in lost_ and eviction_, from which state() forms its answer.
 * checkSettings, raiseMarker and dataLost take no lock themselves: their callers hold mu_.
 */
#include "vostrel/redis/check.h"

#include <utility>

#include "vostrel/base/log.h"
#include "vostrel/base/quote.h"
#include "vostrel/base/text.h"
#include "vostrel/redis/schema.h"

namespace vostrel::service {
namespace {

// The value of one CONFIG GET parameter: the reply is [name, value].
Result<std::string> configValue(RedisClient& redis, const char* name) {
  Result<RedisReply> reply = redis.command({"CONFIG", "GET", name});
  if (!reply) return reply.status();
  // Redis answers an unknown parameter with an empty array, so the size is tested before
  // elements[1] is read.
  if (reply->kind != RedisReply::Kind::kArray || reply->elements.size() != 2)
    return Status::error(std::string("CONFIG GET ") + name + " answered no value");
  return reply->elements[1].str;
}

}  // namespace

Result<RedisSettings> readRedisSettings(RedisClient& redis) {
  RedisSettings settings;
  Result<std::string> policy = configValue(redis, "maxmemory-policy");
  if (!policy) return policy.status();
  settings.maxmemoryPolicy = std::move(*policy);
  Result<std::string> aof = configValue(redis, "appendonly");
  if (!aof) return aof.status();
  settings.appendOnly = *aof == "yes";
  Result<std::string> save = configValue(redis, "save");
  if (!save) return save.status();
  // An empty save value means that no snapshot rule is set.
  settings.saveRules = !save->empty();
  return settings;
}

std::string persistenceName(const RedisSettings& settings) {
  if (settings.appendOnly && settings.saveRules) return "aof+rdb";
  if (settings.appendOnly) return "aof";
  if (settings.saveRules) return "rdb";
  return "none";
}

std::string evictionFinding(const RedisSettings& settings) {
  // Any other policy is a finding, even the volatile ones, which evict only keys with an expiry.
  if (settings.maxmemoryPolicy == "noeviction") return "";
  return "Redis maxmemory-policy is " + goQuote(settings.maxmemoryPolicy) +
         ": when memory is full Redis may evict the watched addresses, cursors, claims and queued "
         "deliveries, and payments are then missed or announced twice; set maxmemory-policy noeviction";
}

RedisCheck::RedisCheck(RedisCheckOptions options) : options_(std::move(options)) {}

void RedisCheck::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    logLine(line);
  }
}

Status RedisCheck::startUp() {
  std::lock_guard<std::mutex> lock(mu_);
  // Settings that cannot be read only log a warning and leave eviction_ alone, so they do not stop
  // the start.
  checkSettings();
  if (!eviction_.empty()) return Status::error(eviction_);
  Result<RedisReply> raised = options_.redis->command({"INCR", keys::kEpoch});
  if (!raised) return Status::error("Redis: " + raised.reason());
  markerSeen_ = raised->integer;
  return {};
}

void RedisCheck::checkSettings() {
  // Set before the read, so a refused read is tried again after checkEvery and not on every
  // state() call.
  nextCheck_ = options_.now() + options_.checkEvery;
  Result<RedisSettings> read = readRedisSettings(*options_.redis);
  if (!read) {
    // Called right after Redis answered, so this is a refusal: the marker
    // check goes on without the settings.
    if (!refusedLogged_) {
      refusedLogged_ = true;
      log("[vostrel] warning: cannot read the Redis settings (" + goQuote(read.reason()) +
          "): maxmemory-policy and persistence are not checked; make sure maxmemory-policy is noeviction "
          "and AOF or snapshots are on");
    }
    // settings_ and eviction_ keep what the last successful read found.
    return;
  }
  // Logged only on a change, so a lasting bad policy does not fill the log. The text names the
  // policy, so a move from one bad policy to another is logged too.
  const std::string eviction = evictionFinding(*read);
  if (eviction != eviction_) {
    if (!eviction.empty()) log("[vostrel] " + eviction);
    else log("[vostrel] Redis maxmemory-policy is \"noeviction\" again");
    eviction_ = eviction;
  }
  if (persistenceName(*read) == "none" && !noPersistenceLogged_) {
    noPersistenceLogged_ = true;
    log("[vostrel] warning: Redis keeps no persistence (appendonly no, no save rule): a restart of Redis "
        "loses the watched addresses, cursors and queued deliveries; turn on AOF (appendfsync everysec)");
  }
  settings_ = *read;
}

bool RedisCheck::raiseMarker() {
  Result<RedisReply> raised = options_.redis->command({"INCR", keys::kEpoch});
  if (!raised || raised->kind != RedisReply::Kind::kInteger) return false;
  // Other instances raise it too, so it only ever grows while Redis keeps
  // its data; a value at or below the last one seen went back.
  if (raised->integer <= markerSeen_) {
    // INCR answers the value after its own raise, hence the minus one: with 10 seen and an answer
    // of 4, the key stood at 3.
    dataLost(std::string(keys::kEpoch) + " went back from " + std::to_string(markerSeen_) + " to " +
             std::to_string(raised->integer - 1));
  }
  // After a loss too, the lower value becomes the new base, so one loss is not reported again on
  // the next raise.
  markerSeen_ = raised->integer;
  return true;
}

void RedisCheck::dataLost(const std::string& how) {
  // Nothing here clears lost_, so state() stays red after the first loss; a later loss replaces
  // the text.
  lost_ = "Redis lost data (" + how +
          "): it restarted empty or from an older snapshot, evicted keys, or failed over to a replica "
          "that was behind; check the watched addresses and the webhook URL";
  log("[vostrel] error: " + lost_);
  // Runs with mu_ held, as the log callback does: neither may call state() or persistence(), which
  // would lock mu_ again.
  if (options_.onDataLost) options_.onDataLost();
}

HealthState RedisCheck::state() {
  std::lock_guard<std::mutex> lock(mu_);
  Result<std::string> marker = options_.redis->get(keys::kEpoch);
  // No answer is not a loss: markerSeen_ stays, and the comparison is made once Redis answers
  // again.
  if (!marker) return {HealthLevel::kRed, "Redis does not answer: " + marker.reason(), {}};
  const std::optional<int64_t> value = parseInteger<int64_t>(*marker, 0, INT64_MAX);
  // An equal value is fine here, since reading does not raise the counter; in raiseMarker an equal
  // value already means a loss.
  if (marker->empty() || !value || *value < markerSeen_) {
    dataLost(marker->empty() ? std::string(keys::kEpoch) + " is gone"
                             : std::string(keys::kEpoch) + " went back from " + std::to_string(markerSeen_) +
                                   " to " + *marker);
    // Zeroed first, so that the raise of a missing key, which gives 1, is not taken for a second
    // loss.
    markerSeen_ = 0;
    raiseMarker();
  } else {
    // Takes in raises by other instances, so that a later fall below them is noticed.
    markerSeen_ = *value;
  }
  if (!nextCheck_ || options_.now() >= *nextCheck_) {
    checkSettings();
    // The regular raise is what makes an older snapshot show: without it, old and current data
    // would hold the same counter.
    raiseMarker();
  }

  HealthState state;
  state.details = json::Value::Record{
      {"persistence", settings_ ? persistenceName(*settings_) : std::string("unknown")},
  };
  // A loss outranks an eviction finding when both are present.
  if (!lost_.empty()) {
    state.level = HealthLevel::kRed;
    state.reason = lost_;
  } else if (!eviction_.empty()) {
    state.level = HealthLevel::kRed;
    state.reason = eviction_;
  }
  return state;
}

std::string RedisCheck::persistence() {
  std::lock_guard<std::mutex> lock(mu_);
  // Answers from the last settings read, without asking Redis.
  return settings_ ? persistenceName(*settings_) : "unknown";
}

}  // namespace vostrel::service
