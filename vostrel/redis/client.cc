/*
 * Turns typed Redis calls into argument lists, runs them over pooled blocking hiredis connections
 * and checks the shape of what comes back. A typed method calls command(), which goes through
 * send(): borrow() a connection, write and wait, copy the hiredis reply into a RedisReply, and
 * give the connection back if it is still sound. Failures travel as kError replies up to
 * toResult(), which makes them failed Results; readPipeline() has its own send loop and leaves
 * error replies as elements. Threads share the idle list under mu_ and a script's digest under the
 * script's own mutex, and neither lock is held during network traffic.
 */
#include "vostrel/redis/client.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "vostrel/base/metrics.h"
#include "vostrel/base/sigpipe.h"
#include "vostrel/redis/hiredis_reply.h"

namespace vostrel {
namespace {

// Splits milliseconds into the whole seconds and remaining microseconds that hiredis takes: 1500
// ms gives tv_sec 1 and tv_usec 500000.
timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Frees a reply together with its nested elements, so whatever is needed from it must be copied
// out first, as translateReply() does.
struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// Gives a transport failure the same form as a server's error reply, so the callers of send() and
// runScript() have one kind of failure to test.
RedisReply failure(std::string text) {
  RedisReply r;
  r.kind = RedisReply::Kind::kError;
  r.str = std::move(text);
  return r;
}

// A read that timed out reads as one, not as the socket's EAGAIN text.
std::string contextError(const redisContext* c, const char* fallback) {
  // Tested before the general case below, which would otherwise return the raw errno text.
  if (c && c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0)
    return "time-out: Redis did not answer in time";
  // err stays 0 and errstr empty when hiredis recorded no error; the caller's fallback then
  // supplies the reason.
  if (c && c->err && c->errstr[0]) return c->errstr;
  return fallback;
}

// Whether the last call on c failed because the reply did not come in time
// (hiredis reports the read's EAGAIN as an I/O error with its text).
bool timedOut(const redisContext* c) {
  // Unlike contextError(), this needs a non-null c. The answer decides between trying again and
  // giving up: a dead connection is worth replacing, a silent server is not.
  return c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0;
}

void countError() { metrics::count("vostrel_redis_errors_total"); }

// Changes only ASCII letters, whatever the locale: "smismember" becomes "SMISMEMBER" for error
// texts.
std::string upper(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

Status unexpectedReply(std::string_view command) {
  return Status::error(upper(command) + ": unexpected reply");
}

// The one place where an error reply becomes a failed result.
Result<RedisReply> toResult(RedisReply reply, std::string_view command) {
  // A reply that is not an error passes through with its kind unchecked; the helpers below check
  // that. An error with no text still gets a reason, such as "GET: failed".
  if (!reply.failed()) return reply;
  return Status::error(reply.str.empty() ? upper(command) + ": failed" : std::move(reply.str));
}

// For commands whose reply value does not matter: a failure keeps its own reason, and a reply of
// the wrong kind becomes a failure.
Status expect(const Result<RedisReply>& r, RedisReply::Kind kind, std::string_view command) {
  if (!r) return r.status();
  return r->kind == kind ? Status() : unexpectedReply(command);
}

Result<long long> integerReply(const Result<RedisReply>& r, std::string_view command) {
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kInteger) return unexpectedReply(command);
  return r->integer;
}

// Takes the result by value so that the strings can be moved out of it. One element that is not a
// string, a nil included, fails the whole call instead of leaving a gap. An empty array, which
// Redis sends for a missing key, gives an empty vector.
Result<std::vector<std::string>> stringsReply(Result<RedisReply> r, std::string_view command) {
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kArray) return unexpectedReply(command);
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  for (RedisReply& e : r->elements) {
    if (e.kind != RedisReply::Kind::kString) return unexpectedReply(command);
    out.push_back(std::move(e.str));
  }
  return out;
}

}  // namespace

// Copies everything, so the result outlives the hiredis reply. r must not be null; callers test
// for that first.
RedisReply translateReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::kError;
      // Copied by length, not up to a NUL, because Redis strings may hold any bytes.
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_NIL:
      out.kind = RedisReply::Kind::kNil;
      break;
    case REDIS_REPLY_STATUS:
      out.kind = RedisReply::Kind::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = RedisReply::Kind::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::kArray;
      out.elements.reserve(r->elements);
      // Recursion keeps nested arrays, and an error inside an array stays an element of kind
      // kError without failing the array.
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(translateReply(r->element[i]));
      break;
    default:
      out.kind = RedisReply::Kind::kError;
      out.str = "unexpected reply type";
  }
  return out;
}

// Runs whenever a Conn is dropped, so letting one go out of scope is how the client closes a
// connection.
void RedisClient::ContextDeleter::operator()(redisContext* c) const { redisFree(c); }

RedisClient::RedisClient(std::string addr, RedisOptions options)
    : addr_(std::move(addr)), options_(std::move(options)), address_(parseRedisAddress(addr_)) {
  // Writing to a socket that the server has closed raises SIGPIPE, whose default action ends the
  // process.
  ignoreSigpipeOnce();
  display_ = address_ ? address_->display : maskRedisAddress(addr_);
  // The options' credentials are taken as a pair, and only when the address has neither part. An
  // address with just a username keeps its empty password; the two sources are not mixed.
  if (address_ && address_->password.empty() && address_->username.empty()) {
    address_->username = options_.username;
    address_->password = options_.password;
  }
}

RedisClient::~RedisClient() = default;

// Makes a connection ready for commands: dial, set the time-out, AUTH, then SELECT. A failure at
// any step returns early and closes the connection, so one that is not logged in or is on the
// wrong db never reaches the pool.
Result<RedisClient::Conn> RedisClient::connect() {
  if (!address_) return address_.status();
  const RedisAddress& a = *address_;
  const timeval tv = toTimeval(options_.connectTimeout);
  Conn conn(a.socketPath.empty() ? redisConnectWithTimeout(a.host.c_str(), a.port, tv)
                                 : redisConnectUnixWithTimeout(a.socketPath.c_str(), tv));
  // hiredis returns null only when it cannot allocate the context; other dial failures come as a
  // context with err set.
  if (!conn) return Status::error("dial " + display_ + ": out of memory");
  if (conn->err) return Status::error("dial " + display_ + ": " + contextError(conn.get(), "connect failed"));
  // The time-out stays on the socket, so it bounds AUTH and SELECT here, the PING in check() and
  // each later command.
  if (redisSetTimeout(conn.get(), toTimeval(options_.commandTimeout)) != REDIS_OK)
    return Status::error("dial " + display_ + ": " + contextError(conn.get(), "cannot set time-out"));
  // A refusal of AUTH or SELECT is the server's error text as it stands.
  const auto setUp = [&](const std::vector<std::string>& args) -> Status {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lens.push_back(arg.size());
    }
    ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(conn.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!reply) return Status::error(contextError(conn.get(), "connection lost"));
    const RedisReply r = translateReply(reply.get());
    if (r.failed()) return Status::error(r.str);
    return {};
  };
  // AUTH must come before SELECT, since a server that requires a password refuses other commands
  // until then. The one-argument form logs in as the default user.
  if (!a.password.empty() || !a.username.empty()) {
    const Status authed = a.username.empty() ? setUp({"auth", a.password})
                                             : setUp({"auth", a.username, a.password});
    if (!authed) return authed;
  }
  // Without a db in the address the connection stays on database 0, where Redis starts each one.
  if (a.db) {
    if (const Status selected = setUp({"select", std::to_string(*a.db)}); !selected) return selected;
  }
  return conn;
}

// Dead: the server closed the connection (restart, idle time-out) or it is
// out of step. Stalled: the check's PING got no answer in time, so the
// server itself is not answering and a fresh connection would fare no
// better.
RedisClient::Health RedisClient::check(redisContext* c, std::chrono::steady_clock::duration idle) {
  char byte;
  ssize_t n;
  do {
    // MSG_PEEK leaves any byte in place and MSG_DONTWAIT returns at once, so a healthy quiet
    // connection costs one system call and shows up as EAGAIN.
    n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Unrequested bytes would be read as the answer to the next command and shift each later reply
  // by one, so such a connection cannot be reused.
  if (n >= 0) return Health::kDead;  // 0: closed by the server; > 0: bytes nobody asked for
  if (errno != EAGAIN && errno != EWOULDBLOCK) return Health::kDead;
  // With the default of 500 ms, a connection idle for 200 ms is accepted on the peek alone, while
  // one idle for 500 ms goes on to the PING.
  if (idle < options_.checkIdleAfter) return Health::kAlive;
  // May block for as long as commandTimeout; borrow() calls this without holding mu_, so other
  // threads can still use the pool.
  ReplyPtr reply(static_cast<redisReply*>(redisCommand(c, "PING")));
  if (reply && reply->type == REDIS_REPLY_STATUS) return Health::kAlive;
  if (!reply && timedOut(c)) return Health::kStalled;
  return Health::kDead;
}

// Takes idle connections from the pool until one passes check(), and dials when none is left.
Result<RedisClient::Conn> RedisClient::borrow(bool* reused) {
  for (;;) {
    Idle entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.empty()) break;
      // Taken from the back, the most recently used, which is the least likely to have been closed
      // or to need a PING. Once removed it belongs to this thread alone.
      entry = std::move(idle_.back());
      idle_.pop_back();
    }
    switch (check(entry.conn.get(), std::chrono::steady_clock::now() - entry.since)) {
      case Health::kAlive:
        *reused = true;
        return std::move(entry.conn);
      case Health::kStalled:
        // Returning here avoids waiting out the same time-out on each remaining idle connection.
        // The stalled one is closed as entry goes out of scope.
        return Status::error(contextError(entry.conn.get(), "time-out"));
      case Health::kDead:
        break;  // dropped; try the next one
    }
  }
  *reused = false;
  return connect();
}

// Call this only when no reply is outstanding. Above maxIdle the connection is closed instead of
// kept, so the limit applies to idle connections, not to those in use.
void RedisClient::giveBack(Conn conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < options_.maxIdle) idle_.push_back({std::move(conn), std::chrono::steady_clock::now()});
}

// Makes at most two attempts.
RedisReply RedisClient::send(const std::vector<std::string>& args, Resend resend) {
  // These point into args, which outlives both attempts; the lengths let arguments hold NUL bytes.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    Result<Conn> borrowed = borrow(&reused);
    if (!borrowed) {
      countError();
      return failure(borrowed.reason());
    }
    // Owned by this attempt: each path that does not reach giveBack() closes it.
    Conn conn = std::move(borrowed).value();
    ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(conn.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!reply) {
      // I/O error, time-out or protocol error: the connection is unusable
      // (dropped here), and whether the server ran the command is unknown.
      // Only a read may go again, on a fresh connection, and not after a
      // time-out: a server that did not answer in time will not do better.
      if (resend == Resend::kReadOnly && reused && attempt == 0 && !timedOut(conn.get())) continue;
      countError();
      return failure(contextError(conn.get(), "connection lost"));
    }
    RedisReply out = translateReply(reply.get());
    // A server error such as WRONGTYPE leaves err at 0, so the connection is kept although the
    // command failed.
    if (!conn->err) giveBack(std::move(conn));
    // NOSCRIPT is the expected first answer after a restart; evalScript loads the script.
    if (out.failed() && out.str.rfind("NOSCRIPT", 0) != 0) countError();
    return out;
  }
}

// The batch succeeds or fails as a whole: replies from a broken attempt are discarded, never
// returned as a shorter list.
Result<std::vector<RedisReply>> RedisClient::readPipeline(
    const std::vector<std::vector<std::string>>& commands) {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    Result<Conn> borrowed = borrow(&reused);
    if (!borrowed) {
      countError();
      return Status::error(borrowed.reason());
    }
    Conn conn = std::move(borrowed).value();
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    bool appended = true;
    for (const auto& args : commands) {
      argv.clear();
      lens.clear();
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      // Only adds to hiredis's output buffer; the first redisGetReply() below writes it all out
      // and then reads.
      if (redisAppendCommandArgv(conn.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
        appended = false;
    }
    std::vector<RedisReply> replies;
    replies.reserve(commands.size());
    for (size_t i = 0; appended && i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(conn.get(), &raw) != REDIS_OK || raw == nullptr) break;
      ReplyPtr reply(static_cast<redisReply*>(raw));
      replies.push_back(translateReply(reply.get()));
    }
    // If three commands got one reply before the connection broke, 1 < 3 and all three are sent
    // again, which is why they must be read-only. Leaving this block closes the connection, so its
    // unread replies cannot reach another caller.
    if (replies.size() < commands.size()) {
      if (reused && attempt == 0 && !timedOut(conn.get())) continue;
      countError();
      return Status::error(contextError(conn.get(), "connection lost"));
    }
    // Reached only when each command has had its reply, so nothing is left over for the next
    // borrower.
    giveBack(std::move(conn));
    for (const RedisReply& r : replies)
      if (r.failed()) countError();
    return replies;
  }
}

// The first round uses the known digest or loads the script; the second runs only after a
// NOSCRIPT.
RedisReply RedisClient::runScript(RedisScript& script, const std::vector<std::string>& keys,
                                  const std::vector<std::string>& args) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string sha;
    {
      // The digest is copied so that the lock is free during the network calls. Threads may load
      // the same script at once; the digest depends only on the text, so they store the same
      // value.
      std::lock_guard<std::mutex> lock(script.mu_);
      sha = script.sha_;
    }
    if (sha.empty()) {
      // Loading changes nothing but the script cache, so it may be resent.
      RedisReply loaded = send({"script", "load", script.text_}, Resend::kReadOnly);
      if (loaded.kind != RedisReply::Kind::kString) {
        return loaded.failed() ? loaded : failure("SCRIPT LOAD: unexpected reply");
      }
      sha = loaded.str;
      std::lock_guard<std::mutex> lock(script.mu_);
      script.sha_ = sha;
    }
    // EVALSHA needs the key count to tell keys from arguments: two keys and one argument give
    // evalsha, sha, "2", key, key, argument.
    std::vector<std::string> argv{"evalsha", sha, std::to_string(keys.size())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    // A script may write, so a lost reply is reported and not retried. Only NOSCRIPT, which proves
    // that nothing ran, leads to a second round.
    RedisReply r = send(argv, Resend::kNever);
    if (!(r.failed() && r.str.rfind("NOSCRIPT", 0) == 0)) return r;
    // Not run: the server has lost its script cache. Load it again.
    std::lock_guard<std::mutex> lock(script.mu_);
    // An empty digest sends the next round through SCRIPT LOAD. The lock ends with this round,
    // before the next one takes it again.
    if (script.sha_ == sha) script.sha_.clear();
  }
  // send() does not count NOSCRIPT, so the final failure is counted here.
  countError();
  return failure("NOSCRIPT after SCRIPT LOAD");
}

Result<RedisReply> RedisClient::command(const std::vector<std::string>& args, Resend resend) {
  // The command's name is used only for the reason of an error without text; the test keeps
  // args[0] from being read when args is empty.
  return toResult(send(args, resend), args.empty() ? std::string() : args[0]);
}

Result<RedisReply> RedisClient::evalScript(RedisScript& script, const std::vector<std::string>& keys,
                                           const std::vector<std::string>& args) {
  return toResult(runScript(script, keys, args), "evalsha");
}

Status RedisClient::ping() {
  Result<RedisReply> r = command({"ping"}, Resend::kReadOnly);
  return r.ok() ? Status() : r.status();
}

Result<std::string> RedisClient::get(const std::string& key) {
  Result<RedisReply> r = command({"get", key}, Resend::kReadOnly);
  if (!r) return r.status();
  // A missing key and a key holding an empty string therefore look the same to the caller.
  if (r->kind == RedisReply::Kind::kNil) return std::string();
  if (r->kind == RedisReply::Kind::kString) return std::move(r->str);
  return unexpectedReply("get");
}

Status RedisClient::set(const std::string& key, const std::string& value) {
  return expect(command({"set", key, value}), RedisReply::Kind::kStatus, "set");
}

// A failure leaves open whether the key was created: if only the reply was lost, a second call can
// return false because of the caller's own first one.
Result<bool> RedisClient::setNxEx(const std::string& key, const std::string& value, int64_t seconds) {
  Result<RedisReply> r = command({"set", key, value, "ex", std::to_string(seconds), "nx"});
  if (!r) return r.status();
  if (r->kind == RedisReply::Kind::kStatus) return r->str == "OK";
  // Redis answers nil when NX finds the key already there, which is an outcome and not an error.
  if (r->kind == RedisReply::Kind::kNil) return false;
  return unexpectedReply("set");
}

Status RedisClient::del(const std::string& key) {
  // DEL answers with the number of keys removed; 0, for a missing key, is also success.
  return expect(command({"del", key}), RedisReply::Kind::kInteger, "del");
}

// An empty members list makes the server refuse the command for its argument count, which comes
// back as a failure.
Result<long long> RedisClient::sadd(const std::string& key, const std::vector<std::string>& members) {
  std::vector<std::string> args{"sadd", key};
  args.insert(args.end(), members.begin(), members.end());
  return integerReply(command(args), "sadd");
}

Status RedisClient::srem(const std::string& key, const std::vector<std::string>& members) {
  std::vector<std::string> args{"srem", key};
  args.insert(args.end(), members.begin(), members.end());
  return expect(command(args), RedisReply::Kind::kInteger, "srem");
}

Result<std::vector<std::string>> RedisClient::smembers(const std::string& key) {
  return stringsReply(command({"smembers", key}, Resend::kReadOnly), "smembers");
}

Status RedisClient::expire(const std::string& key, int64_t seconds) {
  // EXPIRE answers 0 when the key does not exist, and that passes as success here.
  return expect(command({"expire", key, std::to_string(seconds)}), RedisReply::Kind::kInteger,
                "expire");
}

// Not resent after a lost reply, because "*" makes the server choose a new id each time and a
// repeat could add the entry twice.
Result<std::string> RedisClient::xadd(const std::string& stream,
                                      const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> args{"xadd", stream, "*"};
  for (const auto& [f, v] : fields) {
    args.push_back(f);
    args.push_back(v);
  }
  Result<RedisReply> r = command(args);
  if (!r) return r.status();
  if (r->kind != RedisReply::Kind::kString) return unexpectedReply("xadd");
  return std::move(r->str);
}

Result<long long> RedisClient::xlen(const std::string& stream) {
  return integerReply(command({"xlen", stream}, Resend::kReadOnly), "xlen");
}

Result<long long> RedisClient::llen(const std::string& key) {
  return integerReply(command({"llen", key}, Resend::kReadOnly), "llen");
}

// Both ends are inclusive and negative indexes count from the tail, so 0 and -1 read the whole
// list.
Result<std::vector<std::string>> RedisClient::lrange(const std::string& key, long long start,
                                                     long long stop) {
  return stringsReply(
      command({"lrange", key, std::to_string(start), std::to_string(stop)}, Resend::kReadOnly),
      "lrange");
}

Result<std::vector<bool>> RedisClient::smismember(const std::string& key,
                                                  const std::vector<std::string>& members) {
  std::vector<std::string> args{"smismember", key};
  args.insert(args.end(), members.begin(), members.end());
  const Result<RedisReply> r = command(args, Resend::kReadOnly);
  if (!r) return r.status();
  // The size check guarantees that result i belongs to members[i]. With only the second of three
  // members in the set, the reply 0, 1, 0 becomes false, true, false.
  if (r->kind != RedisReply::Kind::kArray || r->elements.size() != members.size())
    return unexpectedReply("smismember");
  std::vector<bool> out;
  out.reserve(members.size());
  for (const RedisReply& e : r->elements) {
    if (e.kind != RedisReply::Kind::kInteger) return unexpectedReply("smismember");
    out.push_back(e.integer != 0);
  }
  return out;
}

// Redis counts a missing key as an empty set, so 0 does not show that the key exists.
Result<long long> RedisClient::scard(const std::string& key) {
  return integerReply(command({"scard", key}, Resend::kReadOnly), "scard");
}

}  // namespace vostrel
