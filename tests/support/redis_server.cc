/*
 * Runs a redis-server as a child process and reads its INFO figures. The constructor settles
 * folder and address once and launch starts a process on them, so restart comes back at the same
 * place. A positive pid_ means there is a child to signal and reap; stop resets it, as does launch
 * when the child exits early.
 */
#include "tests/support/redis_server.h"

#include "tests/support/eventually.h"
#include "tests/support/free_port.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace vostrel::testing {
RedisServer::RedisServer(bool tcp) {
  char tmpl[] = "/tmp/vostrel-redis-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (tcp) {
    port_ = freePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  } else {
    // port_ stays 0 here, which launch and stop read as "on a Unix socket".
    addr_ = dir_ + "/redis.sock";
  }
  launch();
}

RedisServer::~RedisServer() {
  stop();
  // With ec a failed removal is ignored; an exception leaving the destructor would end the test
  // program.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// A save rule that never fires within a test: the server writes nothing by
// itself, yet does not count as keeping no persistence (which the service
// warns about at every start).
constexpr char kNeverSave[] = "86400 1000000000";

void RedisServer::launch() {
  std::vector<std::string> args = {"redis-server", "--save", kNeverSave, "--appendonly", "no",
                                   "--dir", dir_, "--logfile", dir_ + "/redis.log"};
  if (port_) {
    args.insert(args.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1"});
  } else {
    // Port 0 turns TCP off, so servers of parallel tests cannot collide on a port.
    args.insert(args.end(), {"--port", "0", "--unixsocket", addr_, "--unixsocketperm", "700"});
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Goes with the test process even when that one dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  pid_ = pid;
  RedisClient probe(addr_, RedisOptions{std::chrono::milliseconds(200), std::chrono::milliseconds(500)});
  bool exited = false;
  const bool up = eventually(
      [&] {
        if (probe.ping().ok()) return true;
        int status = 0;
        // A failed ping may only mean that the server is not listening yet, so the child is
        // checked too. With WNOHANG waitpid gives 0 while it runs and its pid once it has ended,
        // which stops the wait early. A missing binary shows here as well, since the child then
        // exits with 127.
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(25));
  if (exited) {
    // The child is already reaped and the kernel may reuse its number, so a later stop must not
    // signal it.
    pid_ = -1;
    throw std::runtime_error("redis-server exited at start; is it installed?");
  }
  if (up) return;
  throw std::runtime_error("redis-server did not answer at " + addr_);
}

std::shared_ptr<RedisClient> RedisServer::client() {
  return std::make_shared<RedisClient>(addr_);
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  // Waiting for the end frees the port and the folder before restart launches the next server. The
  // kill leaves no time for saving, so only data saved earlier survives.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A killed server cannot remove its own socket file.
  if (!port_) ::unlink(addr_.c_str());
}

void RedisServer::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RedisServer::save() {
  RedisClient c(addr_);
  // SAVE replies only after the dump is written, so restart can kill the server right afterwards.
  if (c.command({"save"})->kind != RedisReply::Kind::kStatus) throw std::runtime_error("SAVE failed");
}

void RedisServer::restart(bool keepData) {
  if (keepData && pid_ > 0) save();
  stop();
  // A new server would load this file from its folder at start. It need not exist: remove does not
  // treat that as an error.
  if (!keepData) std::filesystem::remove(dir_ + "/dump.rdb");
  launch();
}

namespace {

// The text after "name:" on its own line of an INFO reply; nullopt when absent.
std::optional<std::string> infoLine(RedisClient& client, const std::string& section,
                                    const std::string& name) {
  const RedisReply r = client.command({"INFO", section}).valueOr(RedisReply());
  if (r.kind != RedisReply::Kind::kString) return std::nullopt;
  // The newline, also put before the text, ties the name to the start of a line: "clients" does
  // not match in "connected_clients:5", and a first line is still found.
  const std::string key = "\n" + name + ":";
  const std::string text = "\n" + r.str;
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = at + key.size();
  return text.substr(begin, text.find_first_of("\r\n", begin) - begin);
}

}  // namespace

std::optional<long long> infoNumber(RedisClient& client, const std::string& section,
                                    const std::string& field) {
  const std::optional<std::string> v = infoLine(client, section, field);
  if (!v) return std::nullopt;
  return std::stoll(*v);
}

std::optional<long long> commandCalls(RedisClient& client, const std::string& command) {
  // cmdstat_get:calls=3,usec=..., listed once the command has run at all.
  if (!client.command({"PING"}).ok()) return std::nullopt;
  const std::optional<std::string> v = infoLine(client, "commandstats", "cmdstat_" + command);
  // The PING was answered, so a missing line is taken as a command that has not run yet.
  if (!v) return 0;
  if (v->rfind("calls=", 0) != 0) return std::nullopt;
  return std::stoll(v->substr(6));
}

}  // namespace vostrel::testing
