/*
 * Decides for each send whether a body goes out from a sealed memory file or is copied. fileFor
 * finds a body by its address, records it on the first send and has sealedFile copy it on the
 * second. drop and makeRoom evict entries and keep fileBytes_ equal to the sizes of the files
 * still in known_.
 */
#include "vostrel/http/body_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vostrel/base/sigpipe.h"

namespace vostrel::service {
namespace {

// A sealed memory file holding text, or -1 (errno set).
int sealedFile(const std::string& text) {
  const int fd = memfd_create("vostrel-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may overwrite errno, which fileFor reads to tell a lasting refusal from a passing
      // failure.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      errno = error;
      return -1;
    }
    written += static_cast<size_t>(n);
  }
  // Must follow the last write, as F_SEAL_WRITE refuses further ones.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

BodyFile::~BodyFile() { ::close(fd_); }

std::shared_ptr<const BodyFile> BodyFiles::fileFor(const std::shared_ptr<const std::string>& body) {
  if (unavailable_ || !body || body->size() < kMinBytes || body->size() > kMaxBytes) return nullptr;
  ++sends_;
  auto it = std::find_if(known_.begin(), known_.end(), [&](const Known& k) { return k.key == body.get(); });
  if (it != known_.end() && it->body.expired()) {  // a new body where a gone one was
    drop(it);
    it = known_.end();
  }
  if (it == known_.end()) {
    makeRoom(0);
    known_.push_back({body.get(), body, nullptr, sends_});
    return nullptr;
  }
  it->lastSent = sends_;
  if (it->file) return it->file;

  const int fd = sealedFile(*body);
  if (fd < 0) {
    // Other errors leave the entry without a file, so the next send tries again.
    unavailable_ = errno == ENOSYS || errno == EPERM || errno == EINVAL;
    return nullptr;
  }
  ignoreSigpipeOnce();
  auto file = std::make_shared<const BodyFile>(fd, body->size());
  // Taken out first, so that makeRoom neither counts nor evicts this body; it is invalid from here
  // on.
  drop(it);
  makeRoom(file->size());
  known_.push_back({body.get(), body, file, sends_});
  fileBytes_ += file->size();
  return file;
}

void BodyFiles::drop(std::vector<Known>::iterator it) {
  if (it->file) fileBytes_ -= it->file->size();
  known_.erase(it);
}

void BodyFiles::makeRoom(size_t fileSize) {
  std::erase_if(known_, [this](const Known& k) {
    if (!k.body.expired()) return false;
    if (k.file) fileBytes_ -= k.file->size();
    return true;
  });
  // Bodies sent once go before those with a file, the least recently sent
  // first.
  const auto older = [](const Known& a, const Known& b) {
    return std::pair(a.file != nullptr, a.lastSent) < std::pair(b.file != nullptr, b.lastSent);
  };
  while (known_.size() >= kMaxBodies) drop(std::min_element(known_.begin(), known_.end(), older));
  // Only dropping a file frees bytes, so here entries with files go first. This ends because
  // fileFor admits no body above kMaxBytes: with files of 2 and 1.5 MiB, a new one of 1 MiB makes
  // 4.5, and dropping the older 2 MiB file leaves 2.5.
  while (fileBytes_ + fileSize > kMaxBytes) {
    drop(std::min_element(known_.begin(), known_.end(), [](const Known& a, const Known& b) {
      return std::pair(a.file == nullptr, a.lastSent) < std::pair(b.file == nullptr, b.lastSent);
    }));
  }
}

}  // namespace vostrel::service
