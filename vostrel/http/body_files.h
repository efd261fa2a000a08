// BodyFiles: in-memory files (memfd) holding copies of the large shared
// bodies an I/O thread sends again and again (the console page, a coalesced
// read's answer), so that the kernel sends them from the page cache with
// sendfile(2) rather than copying every answer into the socket's buffer.
//
// A body gets its file the second time the thread sends it; before that, for
// small bodies, and whenever a file cannot be made, the caller copies it as
// before. Bodies stay known while they live, at most kMaxBodies of them and
// kMaxBytes of files in all; to make room, bodies sent once go before those
// with a file, and the least recently sent first.
//
// Threads: one object per I/O thread, used on that thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vostrel::service {

// A sealed file with a body's bytes; closed when the last holder lets go,
// so that an answer being written keeps it however the cache changes.
class BodyFile {
 public:
  BodyFile(int fd, size_t size) : fd_(fd), size_(size) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int fd() const { return fd_; }
  size_t size() const { return size_; }

 private:
  // Constant after construction.
  const int fd_;
  const size_t size_;
};

class BodyFiles {
 public:
  // Smaller bodies cost less to copy than to send from a file.
  static constexpr size_t kMinBytes = 16 * 1024;
  static constexpr size_t kMaxBodies = 8;
  static constexpr size_t kMaxBytes = 4 << 20;

  // The file to send body from, or nullptr when it is to be copied.
  std::shared_ptr<const BodyFile> fileFor(const std::shared_ptr<const std::string>& body);

 private:
  struct Known {
    const std::string* key;
    std::weak_ptr<const std::string> body;  // expired: key may name another body now
    std::shared_ptr<const BodyFile> file;   // null until the second send
    uint64_t lastSent;
  };

  void drop(std::vector<Known>::iterator it);
  // Forgets the bodies gone, then the least recently sent until one more
  // body, with a file of fileSize bytes, fits.
  void makeRoom(size_t fileSize);

  // Used on the owning thread only.
  std::vector<Known> known_;
  size_t fileBytes_ = 0;  // in the files of known_
  uint64_t sends_ = 0;
  bool unavailable_ = false;  // memfd_create is refused here: copy always
};

}  // namespace vostrel::service
