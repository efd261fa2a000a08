#include "tests/support/redis_server.h"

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
#include <thread>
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
    addr_ = dir_ + "/redis.sock";
  }
  launch();
}

RedisServer::~RedisServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RedisServer::launch() {
  std::vector<std::string> args = {"redis-server", "--save", "", "--appendonly", "no",
                                   "--dir", dir_, "--logfile", dir_ + "/redis.log"};
  if (port_) {
    args.insert(args.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1"});
  } else {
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
  for (int i = 0; i < 200; ++i) {
    if (probe.ping().ok()) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("redis-server exited at start; is it installed?");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("redis-server did not answer at " + addr_);
}

std::shared_ptr<RedisClient> RedisServer::client() {
  return std::make_shared<RedisClient>(addr_);
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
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
  if (c.command({"save"})->kind != RedisReply::Kind::kStatus) throw std::runtime_error("SAVE failed");
}

void RedisServer::restart(bool keepData) {
  if (keepData && pid_ > 0) save();
  stop();
  if (!keepData) std::filesystem::remove(dir_ + "/dump.rdb");
  launch();
}

}  // namespace vostrel::testing
