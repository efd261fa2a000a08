// Vostrel: the watcher. Holds what a running watch needs and owns the poll
// loop, which runs one poll pass per interval on a thread of its own.
//
// Thread safety: every public method may be called from any thread at any
// time. The order hook runs on the loop thread with no lock held, so it may
// call back into the watcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vostrel/http_client.h"
#include "vostrel/order.h"
#include "vostrel/redis.h"
#include "vostrel/trongrid.h"

namespace vostrel {

inline constexpr std::chrono::nanoseconds pollDefault = std::chrono::seconds(10);
inline constexpr int64_t kPageSize = 50;
// Pages read per address and pass, at most, when resuming from a cursor.
inline constexpr int kMaxPagesPerAddress = 10;
// Lifetime of a seen set after its last write, and of a notification claim.
inline constexpr int64_t kSeenTtlSeconds = 604800;

using OrderHook = std::function<void(const std::string& address, OrderInfo order)>;

struct WatcherOptions {
  std::chrono::nanoseconds pollInterval = pollDefault;
  TronGridSettings trongrid;
  // The client for TronGrid; the process-wide one when null.
  std::shared_ptr<HttpClient> http;
};

class Vostrel {
 public:
  // redis: the shared Redis client, or null for memory mode. Issues no
  // command and starts no thread.
  static std::unique_ptr<Vostrel> New(std::shared_ptr<RedisClient> redis,
                                      WatcherOptions options = {});
  ~Vostrel();  // raises the stop signal and joins the loop thread
  Vostrel(const Vostrel&) = delete;
  Vostrel& operator=(const Vostrel&) = delete;

  // Replaces the order hook; an empty function removes it. Takes effect with
  // the next pass.
  void OnOrderComplete(OrderHook fn);
  // Replaces the notify stream's name; empty turns publication off.
  void SetNotifyStream(std::string stream);
  // Starts the poll loop once; later calls do nothing.
  void Start();

  // The address set. Add and Remove answer whether the store carried the
  // change out (always true in memory mode); List gives nullopt when the
  // store could not be read.
  bool AddPaymentAddress(const std::vector<std::string>& addrs);
  bool RemovePaymentAddress(const std::vector<std::string>& addrs);
  std::optional<std::vector<std::string>> ListPaymentAddresses();

  // Raises the stop signal; the loop ends after the pass under way, if any.
  void Stop();

  // One poll pass. Public for tests; in the service only the loop calls it.
  void pollOnce();

 private:
  friend class VostrelTestPeer;  // tests reach the store operations directly

  explicit Vostrel(std::shared_ptr<RedisClient> redis, WatcherOptions options);

  void pollLoop();
  void pollAddress(const std::string& addr, const OrderHook& hook, const std::string& stream);
  // The pages of one address for this pass, or nullopt when any page failed.
  std::optional<std::vector<Transfer>> fetchPages(const std::string& addr, int64_t lastTs);

  // Store operations (store.cc).
  std::optional<std::vector<std::string>> getAddresses();
  int64_t getLastTs(const std::string& addr);
  void setLastTs(const std::string& addr, int64_t ts);
  // The seen test records the id as it tests; kFailed when the command
  // failed, which callers take as seen.
  enum class SeenAnswer { kNew, kAlreadySeen, kFailed };
  SeenAnswer seenTest(const std::string& addr, const std::string& txID);
  bool seen(const std::string& addr, const std::string& txID);
  void renewSeen(const std::string& addr);
  void markSeen(const std::string& addr, const std::string& txID);
  bool claimNotify(const std::string& txID);
  static int64_t getLastTsMem(const std::string& addr);
  static void setLastTsMem(const std::string& addr, int64_t ts);
  static bool seenMem(const std::string& addr, const std::string& txID);
  static void markSeenMem(const std::string& addr, const std::string& txID);

  // Stream publication (stream.cc).
  void publishOrder(const std::string& stream, const std::string& addr, const OrderInfo& order);

  // Constant after construction.
  const std::shared_ptr<RedisClient> redis_;
  const std::chrono::nanoseconds pollInterval_;
  const TronGridSettings trongrid_;
  const std::shared_ptr<HttpClient> http_;

  std::mutex mu_;
  std::condition_variable stopCv_;  // waited on by the loop beside its timer
  OrderHook onComplete_;            // guarded by mu_
  std::string notifyStream_;        // guarded by mu_
  bool started_ = false;            // guarded by mu_
  bool stopped_ = false;            // guarded by mu_; the stop signal
  std::set<std::string> memAddrs_;  // guarded by mu_; memory mode only
  std::thread loop_;                // set once by Start under mu_
};

}  // namespace vostrel
