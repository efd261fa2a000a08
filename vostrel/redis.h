// RedisClient: a small pool of hiredis connections that any number of threads
// may use at once. One call per command; each call borrows a connection,
// sends the command, waits for its reply and returns the connection. A
// connection that failed (I/O error, time-out, protocol error) is dropped and
// a fresh one is made on the next command.
//
// Every typed call reports failure by an empty optional or `false`; callers
// that follow the "zero reply" rule use value_or() with the zero value.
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

#include "vostrel/redis_address.h"

struct redisContext;

namespace vostrel {

struct RedisOptions {
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds commandTimeout{5000};
  size_t maxIdle = 64;  // connections kept for reuse
  // Credentials for an address that carries none: AUTH [username] password
  // on every new connection. An address's own user info wins.
  std::string username{};
  std::string password{};
};

// One reply, translated from hiredis in one place.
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
  // addr() with its password masked, for logs.
  const std::string& displayAddr() const { return display_; }

  // Sends one command made of args. A transport failure or an error reply
  // both come back as kind kError with its text.
  RedisReply command(const std::vector<std::string>& args);

  // Empty string on success, else the error's text.
  std::string ping();
  // The value; "" for a missing key; nullopt when the command failed.
  std::optional<std::string> get(const std::string& key);
  bool set(const std::string& key, const std::string& value);
  // SET key value ex seconds nx: true when created, false when the key
  // exists; nullopt when the command failed.
  std::optional<bool> setNxEx(const std::string& key, const std::string& value, int64_t seconds);
  bool del(const std::string& key);
  // The count of members added; nullopt when the command failed.
  std::optional<long long> sadd(const std::string& key, const std::vector<std::string>& members);
  bool srem(const std::string& key, const std::vector<std::string>& members);
  std::optional<std::vector<std::string>> smembers(const std::string& key);
  bool expire(const std::string& key, int64_t seconds);
  // XADD stream * field value ...; true when the server made the entry.
  bool xadd(const std::string& stream,
            const std::vector<std::pair<std::string, std::string>>& fields);

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using Conn = std::unique_ptr<redisContext, ContextDeleter>;

  Conn connect(std::string* err);

  // Constant after construction.
  const std::string addr_;
  const RedisOptions options_;
  std::optional<RedisAddress> address_;  // nullopt: addressError_ says why
  std::string addressError_;
  std::string display_;

  std::mutex mu_;
  std::vector<Conn> idle_;  // guarded by mu_
};

}  // namespace vostrel
