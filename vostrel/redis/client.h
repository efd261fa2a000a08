// RedisClient: a small pool of hiredis connections that any number of threads
// may use at once. One call per command; each call borrows a connection,
// sends the command, waits for its reply and returns the connection. A
// connection that failed (I/O error, time-out, protocol error) is dropped and
// a fresh one is made on the next command.
//
// The pool never hands out a connection it knows to be dead: before reuse it
// looks, without blocking, whether the server has closed it (a restart, or
// the server's idle `timeout`), and one idle for checkIdleAfter or longer
// must first answer a PING. A command whose reply was lost after it was sent
// is not sent again (its effect is unknown), unless the caller says it only
// reads. Every failed command counts in vostrel_redis_errors_total.
//
// Every call reports failure as a Status or Result carrying the reason: the
// transport error or the server's error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vostrel/base/status.h"
#include "vostrel/redis/address.h"

struct redisContext;

namespace vostrel {

class RedisScript;

struct RedisOptions {
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds commandTimeout{5000};
  size_t maxIdle = 64;  // connections kept for reuse
  // Credentials for an address that carries none: AUTH [username] password
  // on every new connection. An address's own user info wins.
  std::string username{};
  std::string password{};
  // A pooled connection idle this long answers a PING before it is reused.
  // Redis closes idle clients after its `timeout` (1 s at the least), and
  // may do so a little early; half a second stays clear of that.
  std::chrono::milliseconds checkIdleAfter{500};
};

// One reply, translated from hiredis in one place (kError only for an
// element of an array: a failed command is a failed Result).
struct RedisReply {
  enum class Kind { kError, kNil, kStatus, kString, kInteger, kArray };
  Kind kind = Kind::kError;
  std::string str;                 // error text, status or string
  long long integer = 0;
  std::vector<RedisReply> elements;
  bool failed() const { return kind == Kind::kError; }
};

class RedisClient {
 public:
  // addr takes any form of redis_address.h: "host:port", a Unix socket path
  // when it begins with "/", or a redis:// or unix:// URL with credentials
  // and a db. Creating the client does not connect; an address that does not
  // parse fails every command with the reason.
  explicit RedisClient(std::string addr, RedisOptions options = {});
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  const std::string& addr() const { return addr_; }
  // Where and how to connect: the parsed address with the options'
  // credentials filled in, or why it does not parse.
  const Result<RedisAddress>& address() const { return address_; }
  const RedisOptions& options() const { return options_; }
  // addr() with its password masked, for logs.
  const std::string& displayAddr() const { return display_; }

  // Whether a command may be sent again on a fresh connection when the
  // reply was lost: only for commands that change nothing.
  enum class Resend { kNever, kReadOnly };

  // Sends one command made of args: its reply, or a failure whose reason is
  // the transport error or the server's error reply as it stands (an error
  // can still come back inside an array, as an element of kind kError).
  Result<RedisReply> command(const std::vector<std::string>& args, Resend resend = Resend::kNever);

  // Read-only commands sent together and answered in one round trip: their
  // replies in order (a command's error reply as an element of kind kError),
  // or a failure when the exchange broke. Sent again once on a fresh
  // connection when a reused one turns out to be dead.
  Result<std::vector<RedisReply>> readPipeline(const std::vector<std::vector<std::string>>& commands);

  // EVALSHA of script with keys and args; the script is loaded (SCRIPT LOAD)
  // on first use and again when the server answers NOSCRIPT (after a
  // restart or SCRIPT FLUSH), which means it did not run.
  Result<RedisReply> evalScript(RedisScript& script, const std::vector<std::string>& keys,
                                const std::vector<std::string>& args);

  // The typed commands. A reply of an unexpected type fails with
  // "<COMMAND>: unexpected reply".
  Status ping();
  // The value; "" for a missing key.
  Result<std::string> get(const std::string& key);
  Status set(const std::string& key, const std::string& value);
  // SET key value ex seconds nx: true when created, false when the key exists.
  Result<bool> setNxEx(const std::string& key, const std::string& value, int64_t seconds);
  Status del(const std::string& key);
  // The count of members added.
  Result<long long> sadd(const std::string& key, const std::vector<std::string>& members);
  Status srem(const std::string& key, const std::vector<std::string>& members);
  Result<std::vector<std::string>> smembers(const std::string& key);
  Status expire(const std::string& key, int64_t seconds);
  // XADD stream * field value ...: the new entry's id.
  Result<std::string> xadd(const std::string& stream,
                           const std::vector<std::pair<std::string, std::string>>& fields);
  Result<long long> xlen(const std::string& stream);
  Result<long long> llen(const std::string& key);
  // LRANGE key start stop: the elements, each a string.
  Result<std::vector<std::string>> lrange(const std::string& key, long long start, long long stop);
  // SMISMEMBER key member...: for each member, in order, whether it is in
  // the set (Redis 6.2 or later). members must not be empty.
  Result<std::vector<bool>> smismember(const std::string& key,
                                       const std::vector<std::string>& members);
  Result<long long> scard(const std::string& key);

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using Conn = std::unique_ptr<redisContext, ContextDeleter>;

  struct Idle {
    Conn conn;
    std::chrono::steady_clock::time_point since;  // when it was put back
  };
  enum class Health { kAlive, kDead, kStalled };

  // command() and evalScript() before their replies become results; an
  // error is a reply of kind kError here.
  RedisReply send(const std::vector<std::string>& args, Resend resend);
  RedisReply runScript(RedisScript& script, const std::vector<std::string>& keys,
                       const std::vector<std::string>& args);

  Result<Conn> connect();
  // A connection that is fit to carry a command: a checked pooled one, or a
  // fresh one; a failure when none could be had. *reused tells which it is.
  Result<Conn> borrow(bool* reused);
  Health check(redisContext* c, std::chrono::steady_clock::duration idle);
  void giveBack(Conn conn);

  // Constant after construction.
  const std::string addr_;
  const RedisOptions options_;
  Result<RedisAddress> address_;  // a failure: every command fails with its reason
  std::string display_;

  std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_; most recently used last
};

// A Lua script run by EVALSHA. Shared by every caller; the digest is learnt
// from the server's SCRIPT LOAD reply.
class RedisScript {
 public:
  explicit RedisScript(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  friend class RedisClient;
  const std::string text_;  // constant after construction
  std::mutex mu_;
  std::string sha_;  // guarded by mu_; empty until loaded
};

}  // namespace vostrel
