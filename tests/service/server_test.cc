/*
 * Drives an HttpServer through real loopback sockets and checks the bytes, the timing and the fate
 * of the connection as a client sees them. RunningServer listens on a free port and runs serve()
 * on a thread of its own, and RawClient sends hand-written requests and cuts the incoming bytes
 * into answers. Handlers either answer at once or leave their Respond in ParkedAnswers, from where
 * the test gives it later, so a test decides how long a request stays in flight.
 */
#include "vostrel/http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vostrel/http/router.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vostrel::service {
namespace {

using namespace std::chrono_literals;

// Every wait of the client ends after this; a test that needs longer fails.
constexpr auto kClientPatience = 5s;

struct ParsedResponse {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first field of that name, in upper or lower case. An absent field and an empty one both
  // give "", so ask hasHeader() where the difference matters.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return "";
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& field : headers) {
      if (strcasecmp(field.first.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// A plain blocking TCP client on 127.0.0.1, so that the test sees exactly the
// bytes the server sends.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // With these limits a blocked recv or send returns -1 instead of hanging, and the methods
    // below report that as no data or a failed send.
    timeval patience{static_cast<time_t>(kClientPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The destructor does not run when a constructor throws, so a failed connect has to close the
    // socket here. The shutdown test relies on the throw as the sign of a refused connection.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The kernel may take just a part of the bytes, so the loop goes on with the rest.
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response; nullopt when the connection ends or stays silent first.
  // For an answer to HEAD the body is not read, whatever Content-Length says.
  std::optional<ParsedResponse> readResponse(bool answerToHead = false) {
    size_t headerEnd;
    // One recv may bring half a head or more than one answer, so the search covers all bytes not
    // yet used, including those left over from the last call.
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receiveMore()) return std::nullopt;
    }
    ParsedResponse response;
    const std::string head = pending_.substr(0, headerEnd);
    pending_.erase(0, headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    response.statusLine = head.substr(0, lineEnd);
    // lineEnd stands on the line break before the next field. head was cut before its closing
    // blank line, so the last field has no break after it; next is then npos, which ends the loop.
    while (lineEnd != std::string::npos) {
      const size_t next = head.find("\r\n", lineEnd + 2);
      const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      const size_t colon = line.find(':');
      response.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
      lineEnd = next;
    }
    // The length in an answer to HEAD counts a body that is not sent, and waiting for it would run
    // into the time-out. An answer without the field counts as having no body, so this client
    // cannot read chunked answers.
    const size_t length = answerToHead || !response.hasHeader("Content-Length")
                              ? 0
                              : std::stoul(response.header("Content-Length"));
    while (pending_.size() < length) {
      if (!receiveMore()) return std::nullopt;
    }
    response.body = pending_.substr(0, length);
    // Bytes behind this answer stay for the next call. A body wrongly sent after HEAD would
    // therefore turn up in front of the next status line.
    pending_.erase(0, length);
    return response;
  }

  // One response exactly as sent: head, blank line and the body its
  // Content-Length gives (none for an answer to HEAD); nullopt when the
  // connection ends or stays silent first.
  std::optional<std::string> readRawResponse(bool answerToHead = false) {
    size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receiveMore()) return std::nullopt;
    }
    const std::string head = pending_.substr(0, headerEnd + 4);
    size_t length = 0;
    // The 18 bytes skipped are the line break (2), the name (14), and the colon and space (2);
    // stoul stops at the line break behind the digits. The name is looked for in exactly this
    // spelling, the one the server writes.
    if (const size_t at = head.find("\r\nContent-Length: "); at != std::string::npos && !answerToHead) {
      length = std::stoul(head.substr(at + 18));
    }
    // Unlike in readResponse(), the head is still in pending_, so the bytes to wait for are head
    // and body together.
    while (pending_.size() < head.size() + length) {
      if (!receiveMore()) return std::nullopt;
    }
    std::string raw = pending_.substr(0, head.size() + length);
    pending_.erase(0, raw.size());
    return raw;
  }

  // True when the server ends the connection (after any bytes still coming)
  // before the client's patience runs out.
  bool closedByServer() {
    char scratch[4096];
    // Reads the socket itself and throws the bytes away, so answers still wanted must be read
    // before this. A reset counts as closed, since closing a socket with unread input can cause
    // one; running out of patience gives another errno and so false.
    for (;;) {
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool receiveMore() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string pending_;
};

// An HttpServer on 127.0.0.1 with a free port, serving on its own thread.
class RunningServer {
 public:
  // A template, so that one class takes handlers that return their answer and handlers that are
  // given a Respond.
  template <class AnyHandler>
  RunningServer(AnyHandler handler, ServerOptions options) : server_(std::move(handler), options) {
    // Listening is done before the thread starts, so port() is known as soon as the constructor
    // returns.
    const std::string error = server_.listen("127.0.0.1:0");
    if (!error.empty()) throw std::runtime_error(error);
    // Started in the body and not in the initializer list, because the thread writes serveResult_,
    // which is declared after thread_ and would not exist yet.
    thread_ = std::thread([this] { serveResult_ = server_.serve(); });
  }
  ~RunningServer() {
    // stop() lets serve() return, and the join has to come before serveResult_ is read, as the
    // other thread writes it. A test may have called join() already, hence the joinable() check.
    server_.stop();
    if (thread_.joinable()) thread_.join();
    EXPECT_EQ(serveResult_, "");
  }
  uint16_t port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  // Waits for serve() to return.
  void join() { thread_.join(); }

 private:
  HttpServer server_;
  std::thread thread_;
  std::string serveResult_;
};

HttpResponse textResponse(std::string body) {
  HttpResponse response;
  response.body = std::move(body);
  return response;
}

// Answers parked by a test handler, to be given later from the test thread.
class ParkedAnswers {
 public:
  // Called on the server's thread while the test thread waits or takes, so the list is touched
  // under the lock alone.
  void park(std::string target, Respond respond) {
    std::lock_guard lock(mu_);
    parked_.emplace_back(std::move(target), std::move(respond));
    changed_.notify_all();
  }
  bool waitFor(size_t count) {
    std::unique_lock lock(mu_);
    // Counts what is parked at the moment, not what has ever been: take() lowers it. The predicate
    // also covers answers parked before the wait began.
    return changed_.wait_for(lock, kClientPatience, [&] { return parked_.size() >= count; });
  }
  // The Respond parked for target (the first one), taken out.
  Respond take(const std::string& target) {
    std::lock_guard lock(mu_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->first != target) continue;
      // Taken out under the lock but called by the test after it is released, so answering does
      // not hold up a handler that is parking another.
      Respond respond = std::move(it->second);
      parked_.erase(it);
      return respond;
    }
    // Nothing parked for the target gives an empty Respond, which must not be called. Tests call
    // waitFor() first.
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Respond>> parked_;
};

TEST(HttpServerTest, AnswersComeWhenTheyAreReadyAndHoldUpNoOne) {
  // Declared before the server and so destroyed after it: the handler refers to this object until
  // the server's thread has been joined.
  ParkedAnswers parked;
  const AsyncHandler handler = [&parked](HttpRequest request, Respond respond) {
    // Returning without an answer leaves the request open until its Respond is called or
    // destroyed.
    if (request.target.starts_with("/slow")) return parked.park(request.target, std::move(respond));
    if (request.target == "/throw") throw std::runtime_error("handler failed");
    HttpResponse answer = textResponse("answer for " + request.target);
    // 71680 bytes in one field are more than the server will write, so a 500 goes out in place of
    // this answer.
    if (request.target == "/long-header") answer.headers.emplace_back("X-Long", std::string(70 * 1024, 'a'));
    respond(std::move(answer));
  };
  // One I/O thread: clients that send nothing, or half a request, or wait
  // for a parked answer do not keep it from answering another.
  ServerOptions options;
  options.threads = 1;
  RunningServer server(handler, options);
  RawClient silent(server.port());
  RawClient partial(server.port());
  ASSERT_TRUE(partial.send("GET /partial HTTP/1.1\r\nHost: x\r\n"));
  RawClient slow(server.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawClient dropped(server.port());
  ASSERT_TRUE(dropped.send("GET /slow-dropped HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both slow requests must be with the handler by now, or the quick client would prove nothing
  // about waiting ones.
  ASSERT_TRUE(parked.waitFor(2));

  RawClient quick(server.port());
  // The two failing targets stand in the middle, so /again shows that the connection outlives a
  // 500.
  for (const char* target : {"/quick", "/throw", "/long-header", "/again"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(quick.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answer = quick.readResponse();
    ASSERT_TRUE(answer.has_value());
    if (std::string(target) == "/throw" || std::string(target) == "/long-header") {
      EXPECT_EQ(answer->statusLine, "HTTP/1.1 500 Internal Server Error");
    } else {
      EXPECT_EQ(answer->body, "answer for " + std::string(target));
    }
  }

  // A parked answer given from another thread; one whose Respond is dropped
  // unanswered becomes a 500. Both connections stay usable.
  std::thread answerer([&parked] {
    parked.take("/slow-dropped");  // dropped unanswered
    parked.take("/slow")(textResponse("answer for /slow"));
  });
  // After the join both answers have been handed over, so the reads below wait for nothing but
  // their delivery.
  answerer.join();
  const auto droppedAnswer = dropped.readResponse();
  ASSERT_TRUE(droppedAnswer.has_value());
  EXPECT_EQ(droppedAnswer->statusLine, "HTTP/1.1 500 Internal Server Error");
  const auto slowAnswer = slow.readResponse();
  ASSERT_TRUE(slowAnswer.has_value());
  EXPECT_EQ(slowAnswer->body, "answer for /slow");
  ASSERT_TRUE(slow.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto next = slow.readResponse();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "answer for /next");
}

// The process's CPU time so far.
std::chrono::nanoseconds processCpu() {
  // This clock adds up the CPU time of all threads of the process, the server's I/O threads among
  // them.
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST(HttpServerTest, IoThreadsPollWhileWorkComesAndSleepOnceItStops) {
  // Answers given from another thread reach a thread that is polling.
  std::atomic<int> served{0};
  const AsyncHandler handler = [&served](HttpRequest request, Respond respond) {
    std::thread([respond = std::move(respond), target = request.target, &served]() mutable {
      // Counted before the answer goes out. The other way round, the client could have its last
      // answer while the count still stood at 199.
      ++served;
      respond(textResponse("answer for " + target));
    }).detach();
  };
  ServerOptions options;
  options.threads = 2;
  options.pollBeforeSleep = 2ms;
  RunningServer server(handler, options);
  RawClient client(server.port());
  for (int i = 0; i < 200; ++i) {
    const std::string target = "/" + std::to_string(i);
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answer = client.readResponse();
    ASSERT_TRUE(answer.has_value()) << target;
    ASSERT_EQ(answer->body, "answer for " + target);
  }
  EXPECT_EQ(served.load(), 200);

  // Long past the polling window, the threads sleep: over half a second the
  // process uses next to no CPU (a thread polling on would use most of it).
  std::this_thread::sleep_for(50ms);
  // The 50 ms before this are 25 times the 2 ms window, so polling should be over. The limit of 25
  // ms in 500 ms is 5 % of one core, while a single thread that polled on would use close to 500
  // ms.
  const auto before = processCpu();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(processCpu() - before, 25ms);
}

TEST(HttpServerTest, OneConnectionCarriesSeveralRequests) {
  RunningServer server(
      [](const HttpRequest& request) -> HttpResponse {
        if (request.target == "/throw") throw std::runtime_error("handler failed");
        return textResponse("hello " + request.method);
      },
      ServerOptions{});
  RawClient client(server.port());

  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto head = client.readResponse(/*answerToHead=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head->header("Content-Length"), "10");  // of "hello HEAD", which is not sent
  // The handler set no type, and the server must not make one up.
  EXPECT_FALSE(head->hasHeader("Content-Type"));

  ASSERT_TRUE(client.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto failed = client.readResponse();
  ASSERT_TRUE(failed.has_value());  // a body sent for HEAD would garble this one
  EXPECT_EQ(failed->statusLine, "HTTP/1.1 500 Internal Server Error");

  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  const auto posted = client.readResponse();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(posted->body, "hello POST");
  EXPECT_FALSE(posted->hasHeader("Content-Type"));
}

// The server's own Date header replaced by "{date}", once it is checked to
// be the current time in the HTTP date form; a handler's dates stay.
std::string withServerDateMarked(std::string raw) {
  constexpr std::string_view kField = "\r\nDate: ";
  constexpr size_t kDateSize = std::string_view("Mon, 02 Jan 2006 15:04:05 GMT").size();
  const size_t at = raw.find(kField);
  // A match behind the blank line belongs to the body. The search is also case-sensitive, so a
  // handler's "date" in lower case is passed over.
  if (at == std::string::npos || at > raw.find("\r\n\r\n")) return raw;
  const size_t start = at + kField.size();
  const std::string date = raw.substr(start, kDateSize);
  std::tm parsed{};
  // strptime returns where it stopped. Only a date that fills all 29 bytes and is followed by the
  // line break is accepted, so trailing or missing characters count as a wrong form.
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
  if (end != date.c_str() + kDateSize || raw.compare(start + kDateSize, 2, "\r\n") != 0) return raw;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  const auto sent = std::chrono::system_clock::from_time_t(timegm(&parsed));
  const auto now = std::chrono::system_clock::now();
  // Each failed check returns the text unchanged. A wrong server date then stays in it and differs
  // from the expected {date}, so the caller's comparison fails and shows it.
  if (sent < now - 5s || sent > now + 5s) return raw;
  return raw.replace(start, kDateSize, "{date}");
}

TEST(HttpServerTest, AnswersGoOutByteForByte) {
  constexpr char kDate[] = "Mon, 02 Jan 2006 15:04:05 GMT";
  // Counting numbers instead of one repeated letter, so that a piece lost, doubled or out of place
  // in these 200 KiB changes the text.
  const auto big = std::make_shared<const std::string>([] {
    std::string text;
    for (int i = 0; text.size() < 200 * 1024; ++i) text += std::to_string(i) + ",";
    return text;
  }());
  const Handler handler = [&](const HttpRequest& request) {
    HttpResponse response;
    const std::string& target = request.target;
    if (target == "/fields") {
      // A mix of fields the server may not pass on as given. The invalid name is dropped, and the
      // length, coding and connection fields give way to the server's own. In a value, CR and LF
      // become a space each and blanks at the ends go, so X-B comes out as "two  lines". The
      // lower-case date still counts as a Date, so no second one is added.
      response.headers = {{"Content-Type", "text/plain"}, {"X-A", "1"}, {"X-B", " two\r\nlines\t"},
                          {"x-a", "3"}, {"Bad Name", "dropped"}, {"Content-Length", "99"},
                          {"Transfer-Encoding", "chunked"}, {"Connection", "keep-alive"}, {"date", kDate}};
      response.body = "hello";
    } else if (target == "/close") {
      // Connection is a list whose members are compared without regard to case, so this asks for a
      // close although it does not read just "close".
      response.headers = {{"Connection", "x, Close"}, {"Date", kDate}};
      response.body = "bye";
    } else if (target == "/204" || target == "/304" || target == "/299" || target == "/999") {
      // 204 and 304 may carry no body, so their text and its length must be left out. 299 and 999
      // have no known reason phrase but do send theirs.
      response.status = std::stoi(target.substr(1));
      response.headers = {{"Date", kDate}};
      response.body = "unsent";
    } else if (target == "/1000") {
      // Four digits do not fit a status line, so the server answers 500 in its place.
      response.status = 1000;
    } else if (target == "/shared") {
      response.headers = {{"Date", kDate}};
      response.sharedBody = std::make_shared<const std::string>("shared body");
    } else if (target == "/big") {
      response.headers = {{"Date", kDate}};
      response.sharedBody = big;
    }
    return response;
  };
  RunningServer server(handler, ServerOptions{});

  // x-a comes right behind X-A although the handler set X-B between them: fields with the same
  // name are written together, at the place of the first.
  const std::string fieldsHead = std::string("Content-Type: text/plain\r\nX-A: 1\r\nx-a: 3\r\nX-B: two  lines\r\n") +
                                 "date: " + kDate + "\r\nContent-Length: 5\r\n";
  const std::string dated = std::string("Date: ") + kDate + "\r\n";
  struct Exchange {
    std::string request, answer;
    bool head = false;
  };
  struct Case {
    std::string name;
    std::vector<Exchange> exchanges;  // on one connection, in turn
    bool closes;
  };
  // In HTTP/1.1 a connection stays open unless told otherwise, so just "close" is written.
  // HTTP/1.0 is the reverse: it closes without a word, and keep-alive is written when the client
  // asked for it. The /big rows send one shared string repeatedly, so sending it must not change
  // it, and the HEAD between them must not add a body.
  const std::vector<Case> cases = {
      {"handler fields, HTTP/1.1 keep-alive",
       {{"GET /fields HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fieldsHead + "\r\nhello"},
        {"HEAD /fields HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n" + fieldsHead + "\r\n", true},
        {"GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: {date}\r\nContent-Length: 0\r\n\r\n"}},
       false},
      {"HTTP/1.0",
       {{"GET /fields HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n" + fieldsHead + "\r\nhello"}},
       true},
      {"HTTP/1.0 keep-alive",
       {{"GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + fieldsHead + "Connection: keep-alive\r\n\r\nhello"},
        {"GET /shared HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\n" + dated + "Content-Length: 11\r\nConnection: keep-alive\r\n\r\nshared body"}},
       false},
      {"client asks to close",
       {{"GET /fields HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + fieldsHead + "Connection: close\r\n\r\nhello"}},
       true},
      {"handler asks to close",
       {{"GET /close HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: 3\r\nConnection: close\r\n\r\nbye"}},
       true},
      {"statuses without a body or a known reason",
       {{"GET /204 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\n" + dated + "\r\n"},
        {"GET /304 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n" + dated + "\r\n"},
        {"GET /299 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 299 <unknown-status>\r\n" + dated + "Content-Length: 6\r\n\r\nunsent"},
        {"GET /999 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 999 <unknown-status>\r\n" + dated + "Content-Length: 6\r\n\r\nunsent"},
        {"GET /1000 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: {date}\r\nContent-Length: 26\r\n\r\n"
         "500 Internal Server Error\n"}},
       false},
      {"a large shared body, again and again",
       {{"GET /big HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: " + std::to_string(big->size()) + "\r\n\r\n" + *big},
        {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: " + std::to_string(big->size()) + "\r\n\r\n" + *big},
        {"HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: " + std::to_string(big->size()) + "\r\n\r\n", true},
        {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: " + std::to_string(big->size()) + "\r\n\r\n" + *big}},
       false},
      {"interim answer before the body",
       {{"POST /shared HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"abc", "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: 11\r\n\r\nshared body"}},
       false},
      {"the server's own refusal",
       {{"GET / HTTP/1.1\r\nHost x\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: {date}\r\n"
         "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    for (const Exchange& exchange : c.exchanges) {
      SCOPED_TRACE(exchange.request.substr(0, exchange.request.find('\r')));
      // In the interim case the second request is just the body: abc goes out after the 100
      // Continue has been read as an answer of its own.
      ASSERT_TRUE(client.send(exchange.request));
      const std::optional<std::string> raw = client.readRawResponse(exchange.head);
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(withServerDateMarked(*raw), exchange.answer);
    }
    if (c.closes) {
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

TEST(HttpServerTest, RefusedRequestsGetTheirStatusAndTheConnectionCloses) {
  std::atomic<int> handled{0};
  ServerOptions options;
  // Low enough for the 5000-byte field to pass it.
  options.maxHeaderBytes = 4096;
  RunningServer server(
      [&handled](const HttpRequest&) {
        ++handled;
        return textResponse("served");
      },
      options);
  // One piece of a chunked body: the size in hex, the data, and a line break after each. 600 *
  // 1024 is 614400, written as 96000. Two of them make 1228800 bytes, past 1 MiB, though one alone
  // would fit.
  const auto chunk = [](size_t size) {
    char sizeLine[32];
    std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", size);
    return sizeLine + std::string(size, 'b') + "\r\n";
  };

  struct Case {
    std::string name, request, statusLine;
  };
  // The 2 MiB row sends no body at all: the announced length has to be enough for the refusal. In
  // the rows with both a coding and a length, the order of the two fields must make no difference.
  const std::vector<Case> cases = {
      {"body of 2 MiB by Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked body growing past 1 MiB",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(600 * 1024) + chunk(600 * 1024),
       "HTTP/1.1 413 Payload Too Large"},
      {"header past its limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"malformed header line", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A transfer coding the server does not read: 501, however the length
      // is given; chunked beside another coding or a length, or twice: 400.
      {"unknown coding beside a length", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented"},
      {"unknown coding after a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: xchunked\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented"},
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"gzip alone", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"chunked after gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked after gzip, two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked then gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked after a length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"empty coding list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    EXPECT_TRUE(client.send(c.request));
    const auto response = client.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->statusLine, c.statusLine);
    // After a refusal the server cannot tell the rest of this request from the start of the next
    // one, so the connection must not be used again.
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
  }
  // Refusals are the server's own work; the handler must not have seen a single one of these
  // requests.
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServerTest, TimeOutsCloseTheConnection) {
  ServerOptions options;
  options.requestTimeout = 300ms;
  options.idleTimeout = 300ms;
  RunningServer server([](const HttpRequest&) { return textResponse("served"); }, options);

  struct Case {
    std::string name, sent;
    bool expectAnswer;
  };
  // Both limits are 300 ms, so one lower bound fits all rows, whichever limit ends them.
  const std::vector<Case> cases = {
      {"nothing sent", "", false},
      {"partial header", "GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"partial body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    // For the first row this sends nothing and still returns true.
    ASSERT_TRUE(client.send(c.sent));
    if (c.expectAnswer) {
      ASSERT_TRUE(client.readResponse().has_value());
    }
    // The server's timer may have started a little before this clock does, so the bound below is
    // 250 ms and not the full 300.
    const auto waitStart = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closedByServer());
    EXPECT_GE(std::chrono::steady_clock::now() - waitStart, 250ms);  // not before the time-out
  }

  // A header trickling in byte by byte still has to be complete in time.
  RawClient trickle(server.port());
  ASSERT_TRUE(trickle.send("GET / HTTP/1.1\r\nX-Slow: "));
  bool closed = false;
  // Up to 60 rounds of 50 ms are 3 s, ten times the limit. A timer that started afresh with each
  // byte would not fire in that time, which is what this looks for.
  for (int i = 0; i < 60 && !closed; ++i) {
    pollfd readable{trickle.fd(), POLLIN, 0};
    // The poll is both the pause between two bytes and the watch for the end. The socket turns
    // readable when the server closes it, and closedByServer() confirms that it is the end and not
    // an answer.
    if (::poll(&readable, 1, 50) > 0) {
      closed = trickle.closedByServer();
      break;
    }
    // A failed send means the connection has gone between the poll and this byte.
    closed = !trickle.send("a");
  }
  EXPECT_TRUE(closed);
}

// A handler may take longer than every time-out; an answer the client does
// not take is cut off after the write time-out.
TEST(HttpServerTest, TheWriteTimeOutCutsOffAnAnswerNotTakenAndNoneWaitsOnTheHandler) {
  ServerOptions options;
  options.requestTimeout = 200ms;
  options.idleTimeout = 200ms;
  options.writeTimeout = 200ms;
  ParkedAnswers parked;
  // 16 MiB, held outside the handler so that answers share it instead of each building a copy.
  const auto large = std::make_shared<const std::string>(16 << 20, 'x');
  RunningServer server(
      [&parked, &large](HttpRequest request, Respond respond) {
        if (request.target == "/slow") return parked.park(request.target, std::move(respond));
        HttpResponse answer;
        answer.sharedBody = large;
        respond(std::move(answer));
      },
      options);

  RawClient slow(server.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(parked.waitFor(1));
  // Three times each of the limits: if one of them ran while the handler works, the connection
  // would be gone before the late answer.
  std::this_thread::sleep_for(600ms);
  parked.take("/slow")(textResponse("late but whole"));
  const auto answer = slow.readResponse();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "late but whole");

  RawClient stalled(server.port());
  const int window = 256 * 1024;  // so that the kernel holds far less than the answer
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  ASSERT_TRUE(stalled.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(600ms);  // the server's write stalls meanwhile
  size_t received = 0;
  char chunk[65536];
  ssize_t n;
  while ((n = ::recv(stalled.fd(), chunk, sizeof chunk, 0)) > 0) received += static_cast<size_t>(n);
  EXPECT_TRUE(n == 0 || errno == ECONNRESET);  // closed, not out of patience
  // The whole 16 MiB would mean that the server went on writing to a client that had stopped
  // reading.
  EXPECT_LT(received, large->size());
}

// The HTTP/1.1 cases where Beast alone would drop the connection or refuse
// the request, through a router as the service has it.
TEST(HttpServerTest, AbsoluteTargetsLongFieldsAndLongRedirectsAreAnswered) {
  // Declared ahead of the server, whose handler uses it by reference.
  Router router;
  router.handle("/addresses", [](const HttpRequest& request) {
    return textResponse("addresses " + request.rawQuery());
  });
  RunningServer server([&router](HttpRequest request, Respond respond) {
    router.serve(std::move(request), std::move(respond));
  }, ServerOptions{});
  const std::string longPath(70 * 1024, 'a');  // past Beast's 64 KiB per field, within the header limit

  struct Case {
    std::string name, request, statusLine, body;
    bool closes;
  };
  // The same 70 KiB is refused as a field but read as a target. As a target it is then judged by
  // the router: a plain 404 needs no Location, and the unclean path needs one that is too long.
  // Those requests were read whole, so their connections stay open, while the 431 ones close.
  const std::vector<Case> cases = {
      {"absolute-form target", "GET http://host/addresses?x=1 HTTP/1.1\r\nHost: host\r\n\r\n",
       "HTTP/1.1 200 OK", "addresses x=1", false},
      {"absolute-form, unclean path", "GET http://host//addresses HTTP/1.1\r\nHost: host\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently", "<a href=\"/addresses\">Moved Permanently</a>.\n\n", false},
      {"field value past 64 KiB", "GET /addresses HTTP/1.1\r\nHost: x\r\nX-Big: " + longPath + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large", true},
      {"field name past 64 KiB", "GET /addresses HTTP/1.1\r\nHost: x\r\n" + longPath + ": 1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large", true},
      {"redirect too long for Location", "GET //" + longPath + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long", "414 URI Too Long\n", false},
      {"long target, no redirect", "GET /" + longPath + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found", "404 page not found\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    const auto response = client.readResponse();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->statusLine, c.statusLine);
    EXPECT_EQ(response->body, c.body);
    if (c.closes) {
      EXPECT_EQ(response->header("Connection"), "close");
      EXPECT_TRUE(client.closedByServer());
      continue;
    }
    // The connection carries on.
    ASSERT_TRUE(client.send("GET /addresses HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto next = client.readResponse();
    ASSERT_TRUE(next.has_value());
    // Nothing follows the space, as this request has no query: nothing of the case before has
    // leaked into it.
    EXPECT_EQ(next->body, "addresses ");
  }
}

TEST(HttpServerTest, ShutdownAnswersRequestsInFlightAndClosesIdleConnections) {
  ParkedAnswers parked;
  RunningServer server(
      [&parked](HttpRequest request, Respond respond) {
        if (request.target == "/slow") return parked.park(request.target, std::move(respond));
        respond(textResponse("answer for " + request.target));
      },
      ServerOptions{});

  // Keep-alive clients, each with one answered request behind it and one in
  // flight; an idle keep-alive client; a client that never sent anything.
  constexpr size_t kBusy = 8;
  std::vector<std::unique_ptr<RawClient>> busy;
  // The first exchange makes sure that the connection has been accepted and kept alive before its
  // slow request goes out.
  for (size_t i = 0; i < kBusy; ++i) {
    busy.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(busy.back()->send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(busy.back()->readResponse().has_value());
    ASSERT_TRUE(busy.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  RawClient idle(server.port());
  ASSERT_TRUE(idle.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.readResponse().has_value());
  RawClient silent(server.port());
  // All eight must have reached the handler before the shutdown, so that they count as in flight
  // and not as idle.
  ASSERT_TRUE(parked.waitFor(kBusy));

  // Has to return without waiting for the handlers: the same thread gives their answers further
  // down, well after this call.
  server.server().shutdown(10s);
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(silent.closedByServer());
  // No new connection is served: it is refused, or closed unanswered.
  try {
    // A refused connection throws here, which is one of the two accepted outcomes.
    RawClient late(server.port());
    // The result does not matter, since the server may close before or after the bytes are taken;
    // what counts is that no answer comes.
    late.send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(late.readResponse().has_value());
  } catch (const std::runtime_error&) {
  }

  // The parked answers all have the same target, so which client gets which is open. That is why
  // they share one text.
  for (size_t i = 0; i < kBusy; ++i) parked.take("/slow")(textResponse("answer for /slow"));
  for (size_t i = 0; i < kBusy; ++i) {
    SCOPED_TRACE(i);
    const auto answer = busy[i]->readResponse();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "answer for /slow");
    // The first answer left the connection open; during a shutdown the answer has to tell the
    // client that it is the last.
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(busy[i]->closedByServer());
  }
  // The bound is half the 10 s grace, so a serve() that sat out the whole grace would fail here.
  const auto joinStart = std::chrono::steady_clock::now();
  server.join();  // serve() returns "" once the last connection has closed
  EXPECT_LT(std::chrono::steady_clock::now() - joinStart, 5s);
}

TEST(HttpServerTest, ShutdownGivesUpOnAnswersAfterTheGrace) {
  ParkedAnswers parked;
  // Lives outside the block, so that it is called and destroyed when the server no longer exists.
  Respond outlivesTheServer;
  {
    RunningServer server(
        [&parked](HttpRequest request, Respond respond) { parked.park(request.target, std::move(respond)); },
        ServerOptions{});
    RawClient waiting(server.port());
    ASSERT_TRUE(waiting.send("GET /never HTTP/1.1\r\nHost: x\r\n\r\n"));
    RawClient later(server.port());
    ASSERT_TRUE(later.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(parked.waitFor(2));

    server.server().shutdown(200ms);
    // serve() must return although two requests are still unanswered. When the block ends, the
    // destructor calls stop() on this finished server, which must be harmless too.
    server.join();
    EXPECT_TRUE(waiting.closedByServer());
    EXPECT_FALSE(waiting.readResponse().has_value());
    parked.take("/never")(textResponse("too late"));  // dropped, harmlessly
    // Kept instead of called, to try the harder case: here the server has stopped but exists,
    // while at the call below it has been destroyed.
    outlivesTheServer = parked.take("/later");
  }
  outlivesTheServer(textResponse("far too late"));  // dropped too
  outlivesTheServer = nullptr;
}

TEST(HttpServerTest, ListenReportsBadAndTakenAddresses) {
  HttpServer holder([](const HttpRequest&) { return HttpResponse{}; });
  // This server never calls serve(); listening is enough to hold the port that the second row then
  // finds taken.
  ASSERT_EQ(holder.listen("127.0.0.1:0"), "");
  const std::string taken = std::to_string(holder.port());

  struct Case {
    std::string addr, error;
  };
  // An address that does not parse is reported without being named after "listen tcp", since no
  // bind was tried, while a failed bind names it. 70000 is above the largest port, 65535.
  const std::vector<Case> cases = {
      {"16001", "listen tcp: address 16001: missing port in address"},
      {"127.0.0.1:" + taken, "listen tcp 127.0.0.1:" + taken + ": bind: address already in use"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    // A new server for each row, so that no failed listen() can affect the next.
    HttpServer server([](const HttpRequest&) { return HttpResponse{}; });
    EXPECT_EQ(server.listen(c.addr), c.error);
  }
}

}  // namespace
}  // namespace vostrel::service
