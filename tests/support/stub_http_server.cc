/*
 * Runs a loopback HTTP server on plain sockets. The accept thread polls the listening socket and a
 * stop pipe and starts one thread per connection; that thread's serve() loops from RequestReader
 * through the responder to renderResponse and sendAll. mu_ guards the state the threads share, and
 * it is released before the responder runs or an answer is sent. Stopping depends on order: the
 * flag is set first, then blocked threads are woken, then the accept thread is joined, and the
 * connection threads last.
 */
#include "tests/support/stub_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace vostrel::testing {
namespace {

// Limits the request head and, separately, each chunk-size or trailer line. It is compared before
// a further read, so the buffer can exceed 65536 bytes by up to one 16 KiB read.
constexpr size_t kMaxHeaderBytes = 64 << 10;

// Folds ASCII letters only and uses no locale; all other bytes must be identical.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A carriage return is stripped at the back only, spaces and tabs at both ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole text must be a number: "12x", "" and a value too large for size_t all give nullopt. In
// base 16, "1A" gives 26.
std::optional<size_t> parseSize(std::string_view s, int base) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// Reads errno, so it has to be called before any other call that may change it.
std::string systemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A status not in the table still gets a usable status line: 405 goes out as "HTTP/1.1 405
// Status".
const char* reasonPhrase(int status) {
  static constexpr std::pair<int, const char*> kPhrases[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "Status";
}

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// connection closed by the peer into a false return instead of a SIGPIPE that would end the test
// process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads requests off one connection. Bytes past one request stay in the
// buffer for the next (pipelining).
class RequestReader {
 public:
  // The descriptor is borrowed; serve() closes it.
  explicit RequestReader(int fd) : fd_(fd) {}

  // kClosed means the peer ended the connection between requests. An end in the middle of a
  // request counts as kMalformed.
  enum class Result { kRequest, kClosed, kMalformed };

  // Parses one request from the front of buffer_, reading more from the socket only when the bytes
  // at hand don't suffice. The request's bytes are erased only once it is complete, so after
  // kMalformed the buffer is in no state to go on and the caller has to drop the connection.
  Result next(StubRequest* request, bool* closeAfter) {
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > kMaxHeaderBytes) return Result::kMalformed;
      if (!fill()) return buffer_.empty() ? Result::kClosed : Result::kMalformed;
    }
    // A view into buffer_: any later fill() may move the bytes, so everything needed from it is
    // copied out before the body is read.
    std::string_view head(buffer_.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // The first and the last space delimit the target, so "GET /a b HTTP/1.1" gives the target "/a
    // b". With a single space both searches find the same one, and the line is refused.
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return Result::kMalformed;
    request->method = std::string(requestLine.substr(0, sp1));
    request->target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = requestLine.substr(sp2 + 1);
    if (version.substr(0, 5) != "HTTP/") return Result::kMalformed;
    const bool http10 = version == "HTTP/1.0";  // head and version point into buffer_

    request->headers.clear();
    // lineEnd is the CRLF before the next header line. The head excludes its closing blank line,
    // so the last header has no CRLF after it and the search yields npos, which ends the loop; a
    // request without headers never enters it.
    while (lineEnd != std::string_view::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line = head.substr(
          start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Result::kMalformed;
      request->headers.emplace_back(std::string(line.substr(0, colon)),
                                    std::string(trim(line.substr(colon + 1))));
    }
    size_t pos = headEnd + 4;

    request->body.clear();
    // Chunked is tested first, so Content-Length is not consulted when both are present. With
    // neither, the body is empty and pos stays just past the head.
    if (equalsIgnoreCase(request->header("Transfer-Encoding"), "chunked")) {
      if (!readChunked(&pos, &request->body)) return Result::kMalformed;
    } else if (std::string length = request->header("Content-Length"); !length.empty()) {
      std::optional<size_t> n = parseSize(length, 10);
      if (!n || !need(pos + *n)) return Result::kMalformed;
      request->body.assign(buffer_, pos, *n);
      pos += *n;
    }
    // Erases exactly this request; what a pipelining client sent after it becomes the start of the
    // next.
    buffer_.erase(0, pos);

    // HTTP/1.0 closes unless asked to keep the connection; later versions keep it unless asked to
    // close.
    std::string connection = request->header("Connection");
    *closeAfter = http10 ? !equalsIgnoreCase(connection, "keep-alive")
                         : equalsIgnoreCase(connection, "close");
    return Result::kRequest;
  }

 private:
  // Blocks until some bytes arrive. False means the peer closed, an error occurred, or the
  // server's destructor shut the socket down.
  bool fill() {
    char chunk[16 << 10];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // size is the total length buffer_ must reach, counted from its start, not the number of bytes
  // to add.
  bool need(size_t size) {
    while (buffer_.size() < size) {
      if (!fill()) return false;
    }
    return true;
  }

  // The offset just past the CRLF that ends the line at pos.
  std::optional<size_t> lineAt(size_t pos) {
    size_t end;
    while ((end = buffer_.find("\r\n", pos)) == std::string::npos) {
      if (buffer_.size() - pos > kMaxHeaderBytes || !fill()) return std::nullopt;
    }
    // The offset of the CR itself; readChunked adds 2 to step over the CRLF.
    return end;
  }

  // Starts with *pos at the first size line and leaves it past the final empty line. For
  // "5\r\nhello\r\n0\r\n\r\n" at 0, the data starts at 3, the next size line at 10, the trailer at
  // 13, and *pos ends at 15.
  bool readChunked(size_t* pos, std::string* body) {
    for (;;) {
      std::optional<size_t> end = lineAt(*pos);
      if (!end) return false;
      std::string_view sizeText(buffer_.data() + *pos, *end - *pos);
      // Drops a chunk extension: "5;name=x" is read as 5.
      sizeText = trim(sizeText.substr(0, sizeText.find(';')));
      std::optional<size_t> size = parseSize(sizeText, 16);
      if (!size) return false;
      *pos = *end + 2;
      if (*size == 0) break;
      // The 2 is for the CRLF that follows the chunk's data.
      if (!need(*pos + *size + 2)) return false;
      body->append(buffer_, *pos, *size);
      *pos += *size + 2;
    }
    for (;;) {  // trailer lines, up to the empty one
      std::optional<size_t> end = lineAt(*pos);
      if (!end) return false;
      bool empty = *end == *pos;
      *pos = *end + 2;
      if (empty) return true;
    }
  }

  int fd_;
  // Bytes received but not yet consumed; between calls it begins at the next request.
  std::string buffer_;
};

// The bytes of one answer. *cutOff: the body is shorter than the
// Content-Length the responder announced.
std::string renderResponse(const StubRequest& request, const StubResponse& response,
                           bool* closeAfter, bool* cutOff) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
  std::optional<size_t> announced;
  bool connectionGiven = false;
  for (const auto& [name, value] : response.headers) {
    // With an announced length of 100 and a body of 10 bytes, the header says 100 and *cutOff
    // becomes true, so serve() closes and the client sees a short body.
    if (equalsIgnoreCase(name, "Content-Length")) announced = parseSize(value, 10);
    if (equalsIgnoreCase(name, "Connection")) {
      connectionGiven = true;
      if (equalsIgnoreCase(value, "close")) *closeAfter = true;
    }
    out += name + ": " + value + "\r\n";
  }
  if (!announced) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  *cutOff = announced && *announced > response.body.size();
  if (*closeAfter && !connectionGiven) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD answer keeps the headers, Content-Length included, but carries no body.
  if (request.method != "HEAD") out += response.body;
  return out;
}

}  // namespace

std::string StubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return "";
}

size_t StubRequest::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& entry : headers) n += equalsIgnoreCase(entry.first, name) ? 1 : 0;
  return n;
}

// Port 0 lets the kernel choose a free port, which getsockname then reads back into addr. The
// accept thread starts last, because it uses the descriptors set just before.
StubHttpServer::StubHttpServer(Responder responder) : responder_(std::move(responder)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(systemError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int pipeFds[2];
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    // The text is built before close, which may overwrite errno.
    std::string error = systemError("listen on 127.0.0.1");
    ::close(listenFd_);
    throw std::runtime_error(error);
  }
  port_ = ntohs(addr.sin_port);
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Must not run on one of the server's own threads, since it joins them all.
StubHttpServer::~StubHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Wakes connection threads blocked in recv; their fds stay open until
    // they close them under mu_.
    for (Connection& c : connections_) {
      // fd is -1 once serve() has closed it; the old number might by then belong to another
      // descriptor.
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  stopped_.notify_all();
  // The byte is never read, so the pipe stays readable and the accept thread sees it whenever it
  // next polls.
  ssize_t ignored = ::write(wakeWrite_, "x", 1);
  (void)ignored;
  // Joined without mu_ held: the accept thread may need that lock to finish, and so do the
  // connection threads joined next.
  acceptThread_.join();
  // No connection is added any more; each thread ends once it sees stopping_.
  for (Connection& c : connections_) c.thread.join();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

uint16_t StubHttpServer::port() const { return port_; }

std::string StubHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Takes effect with the next request; a call already under way keeps the copy serve() made.
void StubHttpServer::setResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

std::vector<StubRequest> StubHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t StubHttpServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

size_t StubHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void StubHttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void StubHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so waiting connections can't put off the stop.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Has to come before the lock below, as joinFinished takes mu_ itself and the mutex is not
    // recursive.
    joinFinished();
    std::lock_guard<std::mutex> lock(mu_);
    // The destructor may have begun since poll returned. A connection added now would have missed
    // its shutdown pass and could block in recv forever.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    // A std::list keeps its elements in place, so the pointer given to the thread stays valid
    // while other connections come and go.
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c] { serve(&c); });
  }
}

// Moves ended connections to a local list under the lock and joins them after releasing it. It
// runs on each accept; those that end later wait for the next accept or the destructor.
void StubHttpServer::joinFinished() {
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, after which the iterator belongs to the other list.
      auto next = std::next(it);
      if (it->finished) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& c : finished) c.thread.join();
}

bool StubHttpServer::waitUnlessStopping(std::chrono::milliseconds delay, bool forever) {
  std::unique_lock<std::mutex> lock(mu_);
  if (forever) {
    stopped_.wait(lock, [this] { return stopping_; });
    return false;
  }
  // wait_for returns the predicate's value: true when stopping, false when the delay ran out,
  // hence the negation.
  return !stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

// Owns the connection's socket until the end: each way out of the loop leads to the close at the
// bottom.
void StubHttpServer::serve(Connection* connection) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd = connection->fd;
  }
  RequestReader reader(fd);
  for (;;) {
    StubRequest request;
    bool closeAfter = false;
    RequestReader::Result result = reader.next(&request, &closeAfter);
    if (result == RequestReader::Result::kClosed) break;
    if (result == RequestReader::Result::kMalformed) {
      // Sent without calling the responder, and the request is not recorded.
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      // Recorded before the responder runs, so a test can see a request that hangs or is still
      // delayed.
      requests_.push_back(request);
      // Copied so that it can be called without mu_; a responder that calls requests() or
      // setResponder() would otherwise deadlock.
      responder = responder_;
    }
    StubResponse response;
    if (responder) {
      response = responder(request);
    } else {
      response.status = 500;
      response.body = "no responder";
    }
    if (response.hang) {
      waitUnlessStopping(std::chrono::milliseconds(0), true);
      break;
    }
    if (response.delay.count() > 0 && !waitUnlessStopping(response.delay, false)) break;
    bool cutOff = false;
    if (!sendAll(fd, renderResponse(request, response, &closeAfter, &cutOff))) break;
    if (closeAfter || cutOff) break;
  }
  // Closing and setting fd to -1 under one lock keeps the destructor from shutting down a number
  // already released. finished then lets joinFinished collect the thread.
  std::lock_guard<std::mutex> lock(mu_);
  ::close(fd);
  connection->fd = -1;
  connection->finished = true;
}

}  // namespace vostrel::testing
