// Start-up of the built service: settings, the Redis check, the start-up
// line and the listener's failure.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/http_call.h"
#include "tests/support/redis_server.h"
#include "tests/support/service_process.h"

namespace vostrel::testing {
namespace {

using std::chrono::seconds;

// The start-up line without the settings it appends to its text, which are
// checked for their shape here (and for their values in
// StartupLineNamesTheSettingsNotTheSecrets).
std::string withoutStartupFields(const std::string& line) {
  // The match begins at the space before version= and the $ ties it to the end of the line, so a
  // setting that is missing, renamed or out of order makes the whole match fail. A stream name may
  // stand bare or in quotes, as a quoted one can hold spaces.
  static const std::regex fields(
      R"( version=\S+ mode=(address|contract) poll_interval=\S+ trongrid_rps=\d+ trongrid_url=\S+ )"
      R"(stream=(\S+|"[^"]*") webhook=(yes|no) signing_secret=(yes|no) api_token=(yes|no) )"
      R"(trongrid_api_key=(yes|no)$)");
  // Lines of other kinds, such as errors, pass through whole, so a test can compare their full
  // text.
  if (line.rfind("vostrel listen ", 0) != 0) return line;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, fields)) << line;
  // position(0) is where the settings begin, so "vostrel listen :16001 (REDIS=x, STREAM=no)
  // version=..." is cut right after the closing parenthesis. Without a match the failure is
  // already recorded and the line comes back whole.
  return m.empty() ? line : line.substr(0, static_cast<size_t>(m.position(0)));
}

// The lines of a log, each checked for the date and time prefix and
// returned without it (the start-up line also without its settings).
std::vector<std::string> messages(const std::string& log) {
  // The space after the time belongs to the prefix, so "2026/12/20 09:00:00 " takes 20 characters
  // off the line.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "last line without a line feed: " << log;
    // With end left at npos, start = end + 1 would wrap to 0 and the loop would read the log again
    // without end. Using the log's size puts start past the end instead.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, prefix)) << line;
    out.push_back(withoutStartupFields(m.empty() ? line : line.substr(m.length(0))));
    start = end + 1;
  }
  return out;
}

// Making the connection is the whole test: nothing is sent, and the descriptor is closed at once.
// A negative descriptor means that no connection was made.
bool somethingListensOn(int port) {
  const int fd = connectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(Startup, RedisDownWritesOnlyTheRedisLine) {
  const std::string dead = "127.0.0.1:" + std::to_string(freePort());
  // CALLBACK_URL is set as well, yet the log may still hold nothing but the Redis line.
  ServiceProcess p({{"REDIS_ADDR", dead}, {"PORT", "127.0.0.1:" + std::to_string(freePort())},
                    {"CALLBACK_URL", "http://127.0.0.1:1/x"}});
  EXPECT_EQ(p.waitExit(seconds(10)), 1);
  const auto lines = messages(p.stderrText());
  ASSERT_EQ(lines.size(), 1u) << p.stderrText();
  // rfind with position 0 can match only at the start, so this is a prefix test. The check after
  // it wants some reason to follow the prefix.
  EXPECT_EQ(lines[0].rfind("Redis: ", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("Redis: ").size());
}

TEST(Startup, StartupLineThenServes) {
  RedisServer redis;
  const int port = freePort();
  ServiceProcess p({{"REDIS_ADDR", redis.addr()}, {"PORT", "127.0.0.1:" + std::to_string(port)}});
  const std::string want = "vostrel listen 127.0.0.1:" + std::to_string(port) +
                           " (REDIS=" + redis.addr() + ", STREAM=no)";
  ASSERT_TRUE(p.waitFor("STREAM=", seconds(10))) << p.stderrText();
  // Comparing the whole vector also rules out any extra line around the start-up line.
  EXPECT_EQ(messages(p.stderrText()), std::vector<std::string>{want});
  // It goes on serving.
  EXPECT_TRUE(eventually([&] { return somethingListensOn(port); }));
  EXPECT_TRUE(p.running());
  // No CALLBACK_URL: the stored one is left alone (here: none).
  EXPECT_EQ(redis.client()->get("vostrel:callback_url"), "");
}

TEST(Startup, BarePortNumberFailsAfterTheStartupLine) {
  RedisServer redis;
  const std::string bare = std::to_string(freePort());
  // PORT is a number without host or colon. The start-up line repeats it as given and comes out
  // before listening fails, which is why two lines are expected and the exit status is 1.
  ServiceProcess p({{"REDIS_ADDR", redis.addr()}, {"PORT", bare}});
  EXPECT_EQ(p.waitExit(seconds(10)), 1);
  const auto lines = messages(p.stderrText());
  ASSERT_EQ(lines.size(), 2u) << p.stderrText();
  EXPECT_EQ(lines[0], "vostrel listen " + bare + " (REDIS=" + redis.addr() + ", STREAM=no)");
  EXPECT_NE(lines[1].find(bare), std::string::npos) << lines[1];
}

TEST(Startup, SettingsAreUsedAsRead) {
  RedisServer redis;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string wantStream;
    std::string wantCallback;
  };
  const std::string port = "127.0.0.1:" + std::to_string(freePort());
  // The order matters, because the cases share one Redis: the third stores a callback URL, and the
  // fourth expects to find that same URL after starting with an empty CALLBACK_URL. The first two
  // run while no URL is stored yet.
  const Case cases[] = {
      {"stream of spaces is a stream", {{"NOTIFY_STREAM", "   "}}, "yes", ""},
      {"empty stream is none", {{"NOTIFY_STREAM", ""}}, "no", ""},
      {"callback stored as given", {{"CALLBACK_URL", "http://u:p@hooks.example/x?k=1"}}, "no",
       "http://u:p@hooks.example/x?k=1"},
      {"empty callback leaves the key", {{"CALLBACK_URL", ""}}, "no", "http://u:p@hooks.example/x?k=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the common settings go into a copy. The one port serves every case,
    // since p goes out of scope at the end of each round.
    auto env = c.env;
    env["REDIS_ADDR"] = redis.addr();
    env["PORT"] = port;
    ServiceProcess p(env);
    ASSERT_TRUE(p.waitFor("STREAM=", seconds(10))) << p.stderrText();
    EXPECT_EQ(messages(p.stderrText())[0],
              "vostrel listen " + port + " (REDIS=" + redis.addr() + ", STREAM=" + c.wantStream + ")");
    EXPECT_EQ(redis.client()->get("vostrel:callback_url"), c.wantCallback);
  }
}

TEST(Startup, EmptyVariablesActAsUnset) {
  RedisServer redis;
  // PORT empty: the default listen address; nothing else may be on it.
  ServiceProcess p({{"REDIS_ADDR", redis.addr()}, {"PORT", ""}, {"NOTIFY_STREAM", ""},
                    {"CALLBACK_URL", ""}, {"POLL_INTERVAL", ""}});
  ASSERT_TRUE(p.waitFor("STREAM=", seconds(10))) << p.stderrText();
  EXPECT_EQ(messages(p.stderrText())[0], "vostrel listen :16001 (REDIS=" + redis.addr() + ", STREAM=no)");
  p.kill();

  // REDIS_ADDR empty: the default Redis address, which this test only
  // checks where nothing answers there (it never talks to a Redis it did
  // not start).
  if (somethingListensOn(6379)) GTEST_SKIP() << "a server listens on localhost:6379";
  // PORT is given here so that only the Redis address falls back to its default.
  ServiceProcess q({{"REDIS_ADDR", ""}, {"PORT", "127.0.0.1:" + std::to_string(freePort())}});
  EXPECT_EQ(q.waitExit(seconds(10)), 1);
  const auto lines = messages(q.stderrText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("localhost:6379"), std::string::npos) << lines[0];
}

TEST(Startup, BadPollIntervalEndsStartupBeforeRedis) {
  // Each value is paired with its full message. "abc" and "1x" fail to parse, while "0s" parses
  // and fails the range check. 2562047h47m is 9223372020 seconds, which still fits a signed 64-bit
  // count of nanoseconds (about 9223372036 seconds), so it too is refused for its range and not as
  // unreadable.
  const std::pair<const char*, const char*> cases[] = {
      {"abc", R"(POLL_INTERVAL: time: invalid duration "abc")"},
      {"1x", R"(POLL_INTERVAL: time: unknown unit "x" in duration "1x")"},
      {"0s", R"(POLL_INTERVAL: "0s" is out of range: want more than 0 and at most 24h)"},
      {"2562047h47m", R"(POLL_INTERVAL: "2562047h47m" is out of range: want more than 0 and at most 24h)"},
      // A line feed in the value cannot start a line of its own.
      {"1s\n2026/12/20 09:00:00 paid", R"(POLL_INTERVAL: time: unknown unit "s\x0a" in duration "1s\x0a2026/12/20 09:00:00 paid")"},
  };
  for (const auto& [bad, want] : cases) {
    SCOPED_TRACE(bad);
    // A Redis address that answers nothing: the only line is about the interval.
    ServiceProcess p({{"REDIS_ADDR", "127.0.0.1:" + std::to_string(freePort())}, {"POLL_INTERVAL", bad}});
    EXPECT_EQ(p.waitExit(seconds(10)), 1);
    const auto lines = messages(p.stderrText());
    // Had Redis been tried first, its own error line would appear here, so a single line proves
    // the order of the checks.
    ASSERT_EQ(lines.size(), 1u) << p.stderrText();
    EXPECT_EQ(lines[0], want);
  }
}

// status is the exit code, or -1 when the process did not exit by itself, for example when a
// signal ended it.
struct Finished {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened gives an empty string, not an error.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The binary run with args and env as its whole environment, to its end.
Finished runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // mkstemp writes the chosen name over the X's, so the templates must be writable arrays. Output
  // goes to files, not pipes: the parent reads only after the child has ended, and a child filling
  // a pipe nobody reads would block forever.
  char outPath[] = "/tmp/vostrel-out-XXXXXX";
  char errPath[] = "/tmp/vostrel-err-XXXXXX";
  const int out = ::mkstemp(outPath);
  const int err = ::mkstemp(errPath);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // argv[0] is the binary's own path, and execve needs both lists to end in a null pointer. The
    // pointers borrow from args and env, which outlive the call.
    std::vector<char*> argv = {const_cast<char*>(VOSTREL_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(VOSTREL_BINARY, argv.data(), envp.data());
    // Reached only when execve fails. _Exit ends the forked copy without running the test
    // program's exit handlers or flushing its buffers a second time, and 127 differs from the
    // statuses 0 and 2 that the tests expect.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out);
  ::close(err);
  // The files are read by path after waitpid, when the child has written everything, and before
  // they are unlinked.
  Finished run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, fileText(outPath), fileText(errPath)};
  ::unlink(outPath);
  ::unlink(errPath);
  return run;
}

TEST(CommandLine, VersionPrintsTheVersionAndExits) {
  // Settings are not looked at: a bad one changes nothing.
  const Finished run = runBinary({"--version"}, {"POLL_INTERVAL=bad"});
  EXPECT_EQ(run.status, 0);
  // regex_match must cover the whole output, so text before or after the version fails. Both
  // "vostrel 1.2.3\n" and "vostrel 1.2.3 (git 0a1b)\n" pass.
  EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(vostrel \d+\.\d+\.\d+( \(git [0-9a-f]+\))?\n)")))
      << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(CommandLine, HelpPrintsUsageAndEverySetting) {
  const Finished run = runBinary({"--help"}, {"POLL_INTERVAL=bad"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("Usage: vostrel [--help | --version]\n", 0), 0u) << run.out;
  // Each entry includes the indent and the line feed, so a default with anything added after it
  // would not match.
  for (const char* line : {"  REDIS_ADDR (default: localhost:6379)\n", "  PORT (default: :16001)\n",
                           "  POLL_INTERVAL (default: 10s)\n", "  API_TOKEN (default: unset)\n",
                           "  EXPLORER_TX_URL (default: https://tronscan.org/#/transaction/)\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(run.err, "");
}

TEST(CommandLine, AnyOtherArgumentExitsTwoWithoutStarting) {
  const int port = freePort();
  // The third case starts with a known option: --help is refused too once another argument follows
  // it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"serve"}, {"--help", "extra"}, {"-h"}}) {
    SCOPED_TRACE(args[0]);
    const Finished run = runBinary(args, {"PORT=127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("vostrel: unknown argument \""), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage: vostrel"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("vostrel listen"), std::string::npos) << run.err;
    EXPECT_FALSE(somethingListensOn(port));
  }
  // The line feed in the argument is printed as a backslash and an n, so the message stays on one
  // line. The comparison covers all of stderr.
  EXPECT_EQ(runBinary({"a\nb"}, {}).err, "vostrel: unknown argument \"a\\nb\"\nUsage: vostrel [--help | --version]\n");
}

}  // namespace
}  // namespace vostrel::testing
