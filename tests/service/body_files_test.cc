#include "vostrel/http/body_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vostrel::service {
namespace {

std::shared_ptr<const std::string> bodyOf(size_t size, char fill) {
  return std::make_shared<const std::string>(size, fill);
}

// The whole of a file, read where it stands, and whether it is sealed
// against writes.
std::string contents(const BodyFile& file) {
  std::string text(file.size() + 1, '\0');  // one more, to see that nothing follows
  const ssize_t n = ::pread(file.fd(), text.data(), text.size(), 0);
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

bool sealedAgainstWrites(const BodyFile& file) { return (fcntl(file.fd(), F_GET_SEALS) & F_SEAL_WRITE) != 0; }

TEST(BodyFilesTest, ALargeBodyGetsASealedCopyOnItsSecondSend) {
  BodyFiles files;
  const auto body = std::make_shared<const std::string>([] {
    std::string text;
    for (int i = 0; text.size() < BodyFiles::kMinBytes * 3; ++i) text += std::to_string(i) + ",";
    return text;
  }());
  EXPECT_EQ(files.fileFor(body), nullptr);
  const std::shared_ptr<const BodyFile> file = files.fileFor(body);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size(), body->size());
  EXPECT_EQ(contents(*file), *body);
  EXPECT_TRUE(sealedAgainstWrites(*file));
  EXPECT_EQ(files.fileFor(body), file);  // made once
}

TEST(BodyFilesTest, SmallOrHugeBodiesAreAlwaysCopied) {
  BodyFiles files;
  for (const size_t size : {size_t{0}, BodyFiles::kMinBytes - 1, BodyFiles::kMaxBytes + 1}) {
    SCOPED_TRACE(size);
    const auto body = bodyOf(size, 'x');
    for (int send = 0; send < 3; ++send) EXPECT_EQ(files.fileFor(body), nullptr);
  }
  EXPECT_EQ(files.fileFor(nullptr), nullptr);
}

// Many bodies come and go (a coalesced read's answers); one is sent all
// along (the console page). The cache stays bounded, keeps the file of the
// body sent all along, and a file still held outlives the cache's memory of
// it.
TEST(BodyFilesTest, TheCacheStaysBoundedAndKeepsWhatIsSentOften) {
  BodyFiles files;
  const auto page = bodyOf(BodyFiles::kMinBytes, 'p');
  files.fileFor(page);
  const std::shared_ptr<const BodyFile> pageFile = files.fileFor(page);
  ASSERT_NE(pageFile, nullptr);

  const auto first = bodyOf(BodyFiles::kMinBytes, 'a');
  files.fileFor(first);
  const std::shared_ptr<const BodyFile> held = files.fileFor(first);
  ASSERT_NE(held, nullptr);
  const std::weak_ptr<const BodyFile> firstFile = held;

  std::vector<std::shared_ptr<const std::string>> alive;  // none of these goes
  std::vector<std::weak_ptr<const BodyFile>> made;
  for (size_t i = 0; i < 4 * BodyFiles::kMaxBodies; ++i) {
    alive.push_back(bodyOf(BodyFiles::kMinBytes + i, static_cast<char>('b' + i % 20)));
    files.fileFor(alive.back());
    made.push_back(files.fileFor(alive.back()));
    EXPECT_EQ(files.fileFor(page), pageFile);
  }
  size_t kept = 0;
  for (const auto& file : made) kept += file.expired() ? 0 : 1;
  EXPECT_LT(kept, BodyFiles::kMaxBodies);
  EXPECT_FALSE(firstFile.expired());  // held here, though forgotten by the cache
  EXPECT_EQ(contents(*held), *first);
}

TEST(BodyFilesTest, FilesAddUpToNoMoreThanTheirLimit) {
  BodyFiles files;
  const size_t size = BodyFiles::kMaxBytes / 3 + 1;  // three of them do not fit
  std::vector<std::shared_ptr<const std::string>> bodies;
  std::vector<std::weak_ptr<const BodyFile>> made;
  for (char fill : {'a', 'b', 'c'}) {
    bodies.push_back(bodyOf(size, fill));
    files.fileFor(bodies.back());
    made.push_back(files.fileFor(bodies.back()));
    ASSERT_FALSE(made.back().expired());
  }
  EXPECT_TRUE(made[0].expired());  // the least recently sent made room
  EXPECT_FALSE(made[1].expired());
  EXPECT_FALSE(made[2].expired());
}

}  // namespace
}  // namespace vostrel::service
