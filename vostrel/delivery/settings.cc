/*
 * Decides whether this instance may deliver webhooks by comparing its own settings with the record
 * shared through Redis. check() builds the instance's settings, picks a step from what earlier
 * checks found, sends both through the queue object and turns the outcome into a verdict, a reason
 * and log lines. admits() answers from that verdict until it is too old, then calls check();
 * state() reports it without touching Redis. Checks run one at a time under checkMu_, while mu_
 * guards the shared verdict, reason and settings for short copies.
 */
#include "vostrel/delivery/settings.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "vostrel/base/log.h"
#include "vostrel/base/quote.h"
#include "vostrel/delivery/signature.h"

namespace vostrel::service {
namespace {

std::string defaultInstanceName() {
  // The zeroed buffer and the size less one keep the name terminated even when gethostname cuts it
  // short. If the call fails, process 4242 is named "host-4242".
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
    std::snprintf(host, sizeof host, "%s", "host");
  return std::string(host) + "-" + std::to_string(::getpid());
}

std::string retriesText(int n) { return std::to_string(n) + (n == 1 ? " retry" : " retries"); }

// "signed, 3 retries", as the log lines name a set of settings.
std::string describe(const records::DeliverySettings& s) {
  std::string text = s.signedWebhooks() ? "signed" : "unsigned";
  // A non-empty previous fingerprint is what marks a rotation; with one retry the text is "signed
  // with two secrets while rotating, 1 retry".
  if (!s.previous.empty()) text += " with two secrets while rotating";
  return text + ", " + retriesText(s.retries);
}

// Why an instance with own is refused, given what is in force.
std::string secretReason(const records::DeliverySettings& own, const records::DeliverySettings& inForce) {
  // Order matters: the later texts assume both sides are signed. Call this only for a "secret"
  // outcome, since two unsigned sides would get the first text.
  if (!own.signedWebhooks())
    return "CALLBACK_SECRET is unset here, but the webhooks of the instances sharing this Redis are signed";
  if (!inForce.signedWebhooks())
    return "CALLBACK_SECRET is set here, but the webhooks of the instances sharing this Redis are unsigned";
  if (!inForce.previous.empty())
    return "CALLBACK_SECRET is neither of the two secrets in force for the instances sharing this Redis "
           "(a rotation is under way)";
  return "CALLBACK_SECRET differs from the secret in force for the instances sharing this Redis";
}

}  // namespace

records::DeliverySettings ownDeliverySettings(const DeliverySettingsOptions& options) {
  records::DeliverySettings own;
  // Secrets are reduced to fingerprints here, so neither the record nor a log line built from it
  // carries the secret itself. An empty previousSecret leaves previous empty, which reads as no
  // rotation.
  own.secret = options.secret.empty() ? records::kUnsigned : secretFingerprint(options.secret);
  if (!options.previousSecret.empty()) own.previous = secretFingerprint(options.previousSecret);
  own.retries = options.retries;
  return own;
}

DeliverySettingsGate::DeliverySettingsGate(std::shared_ptr<RedisClient> redis, DeliverySettingsOptions options)
    : queue_(std::move(redis)),
      options_(std::move(options)),
      log_(options_.log ? options_.log : Logger([](std::string_view line) { logLine(line); })) {}

bool DeliverySettingsGate::check() {
  // Held through the Redis call and the logging, so verdicts are stored in the order the checks
  // ran. mu_ is not held during the call, so state() need not wait for Redis.
  std::lock_guard<std::mutex> one(checkMu_);
  records::DeliverySettings own = ownDeliverySettings(options_);
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  own.setAt = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  own.setBy = options_.instance.empty() ? defaultInstanceName() : options_.instance;

  Verdict before;
  std::string reasonBefore;
  bool started;
  std::optional<records::DeliverySettings> seen;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stamped before the command, so the recheck interval runs from the start of a check, and a
    // failed check counts too once there is a verdict.
    lastCheck_ = std::chrono::steady_clock::now();
    before = verdict_;
    reasonBefore = reason_;
    started = started_;
    seen = inForce_;
  }
  // Until a check gets an answer the step is "start" or "replace". Afterwards only an instance
  // whose last verdict was in force, with settings seen, asks for "restore"; a refused one sends
  // "check" and so cannot put old settings back.
  const char* step = !started ? (options_.replace ? "replace" : "start")
                     : before == Verdict::kInForce && seen ? "restore"
                                                           : "check";
  const Result<DeliveryQueue::SettingsAnswer> answer =
      queue_.checkSettings(step, own, std::string_view(step) == "restore" ? &*seen : nullptr);
  // started_ stays false if no check was ever answered, so the next one repeats the start-up step.
  // A verdict already reached stands, and its reason is left alone.
  if (!answer) {
    std::lock_guard<std::mutex> lock(mu_);
    if (verdict_ == Verdict::kUnchecked)
      reason_ = "the delivery settings in force could not be read (redis: " + answer.reason() +
                "): this instance takes no deliveries yet";
    return verdict_ == Verdict::kInForce;
  }

  const std::string& outcome = answer->outcome;
  const std::optional<records::DeliverySettings>& inForce = answer->inForce;
  // Refusal is the default: an outcome not recognised below, or one lacking the settings it needs,
  // stops deliveries.
  Verdict verdict = Verdict::kRefused;
  std::string reason;
  std::string planned;  // the line of a planned change made here
  // Without decoded settings this falls through to the !inForce branch, so *inForce is never read
  // when empty.
  if (outcome == "retries" && inForce) {
    reason = "CALLBACK_RETRIES is " + std::to_string(options_.retries) + " here, but " +
             std::to_string(inForce->retries) + " for the instances sharing this Redis";
  } else if (outcome == "secret" && inForce) {
    reason = secretReason(own, *inForce);
  } else if (outcome == "missing") {
    reason = std::string("no delivery settings are recorded in ") + keys::kDeliverySettings +
             " (Redis lost its data?): restart this instance to record its own";
  } else if (!inForce) {
    reason = "unexpected answer of the delivery settings check: " + goQuote(outcome);
  } else {
    verdict = Verdict::kInForce;
    const std::string prefix = "[vostrel] delivery settings: ";
    if (outcome == "replaced") {
      planned = prefix + "CALLBACK_SETTINGS=replace: this instance's (" + describe(*inForce) +
                ") are now the ones in force; instances with others take no deliveries";
    } else if (outcome == "rotated") {
      planned = prefix + "secret rotation started: webhooks are signed with CALLBACK_SECRET and "
                "CALLBACK_SECRET_PREVIOUS; instances with the previous secret alone still deliver";
    } else if (outcome == "rotation_ended") {
      planned = prefix + "secret rotation ended: only CALLBACK_SECRET is in force; instances with the "
                "previous secret alone take no deliveries";
    } else if (outcome == "restored") {
      planned = prefix + "the record was gone from Redis; put back the settings in force (" +
                describe(*inForce) + ")";
    } else if (outcome != "recorded" && outcome != "in_force" && outcome != "in_force_previous") {
      verdict = Verdict::kRefused;
      reason = "unexpected answer of the delivery settings check: " + goQuote(outcome);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
    verdict_ = verdict;
    reason_ = reason;
    // An answer without settings keeps the last ones known, so state() can still show them as
    // details.
    if (inForce) inForce_ = inForce;
  }
  // Logged after mu_ is released, so a logger may call state(). It must not call check(), as
  // checkMu_ is still held.
  if (!planned.empty()) log_(planned);
  // A repeated refusal is logged again only when its reason changes, for example when the retries
  // in force go from 5 to 4 while this instance has 3.
  if (verdict == Verdict::kRefused && (before != Verdict::kRefused || reason != reasonBefore)) {
    log_("[vostrel] delivery settings: this instance takes no deliveries: " + reason + " (" +
         keys::kDeliverySettings + "); the other instances deliver. Give it the settings in force, or "
         "start it once with CALLBACK_SETTINGS=replace to make its own the ones in force");
  } else if (verdict == Verdict::kInForce && before == Verdict::kRefused) {
    log_("[vostrel] delivery settings: this instance's are in force again; it takes deliveries");
  }
  return verdict == Verdict::kInForce;
}

bool DeliverySettingsGate::admits() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An unchecked gate goes to Redis on every call. With a recheck of 1000 ms, a call 400 ms
    // after the last check uses the stored verdict and one at 1000 ms checks again. The steady
    // clock keeps wall-clock changes out of this.
    if (verdict_ != Verdict::kUnchecked && std::chrono::steady_clock::now() - lastCheck_ < options_.recheck)
      return verdict_ == Verdict::kInForce;
  }
  // mu_ must be released by now, because check() locks it and it is not recursive.
  return check();
}

HealthState DeliverySettingsGate::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  HealthState state;
  if (verdict_ != Verdict::kInForce) {
    state.level = HealthLevel::kRed;
    state.reason = reason_.empty() ? "the delivery settings are not checked yet: this instance takes no deliveries"
                                   : reason_;
  }
  // These are the shared settings, not this instance's own, and they are given even when the state
  // is red.
  if (inForce_) {
    state.details = json::Value::Record{{"signed", inForce_->signedWebhooks()},
                                        {"retries", inForce_->retries},
                                        {"rotating", !inForce_->previous.empty()}};
  }
  return state;
}

HealthComponent DeliverySettingsGate::component() {
  // The callback captures this, so the gate must outlive every use of the component.
  return HealthComponent{"delivery_settings", [this] { return state(); }};
}

}  // namespace vostrel::service
