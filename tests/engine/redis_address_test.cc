// The forms of a Redis address and the masked text shown for one.

#include "vostrel/redis/address.h"

#include <gtest/gtest.h>

namespace vostrel {
namespace {

TEST(RedisAddress, Forms) {
  struct Case {
    std::string text;
    std::string socketPath, host;
    int port;
    std::string username, password;
    std::optional<int> db;
    std::string display;
  };
  const Case cases[] = {
      {"localhost:6379", "", "localhost", 6379, "", "", {}, "localhost:6379"},
      {"10.0.0.7", "", "10.0.0.7", 6379, "", "", {}, "10.0.0.7"},
      {":6380", "", "localhost", 6380, "", "", {}, ":6380"},
      {"[::1]:7000", "", "::1", 7000, "", "", {}, "[::1]:7000"},
      {"/run/redis/redis.sock", "/run/redis/redis.sock", "localhost", 6379, "", "", {}, "/run/redis/redis.sock"},
      {"redis://cache.internal", "", "cache.internal", 6379, "", "", {}, "redis://cache.internal"},
      {"redis://:s3cret@host:6380/2", "", "host", 6380, "", "s3cret", 2, "redis://:***@host:6380/2"},
      {"redis://app:p%40ss:w@rd@host", "", "host", 6379, "app", "p@ss:w@rd", {}, "redis://app:***@host"},
      {"redis://justpass@host/0", "", "host", 6379, "", "justpass", 0, "redis://:***@host/0"},
      {"redis://app:@[::1]:1234/", "", "::1", 1234, "app", "", {}, "redis://app:@[::1]:1234/"},
      {"unix:///tmp/r.sock?db=3", "/tmp/r.sock", "localhost", 6379, "", "", 3, "unix:///tmp/r.sock?db=3"},
      {"unix://:pw@/tmp/r.sock", "/tmp/r.sock", "localhost", 6379, "", "pw", {}, "unix://:***@/tmp/r.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<RedisAddress> a = parseRedisAddress(c.text);
    ASSERT_TRUE(a) << a.reason();
    EXPECT_EQ(a->socketPath, c.socketPath);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->username, c.username);
    EXPECT_EQ(a->password, c.password);
    EXPECT_EQ(a->db, c.db);
    EXPECT_EQ(a->display, c.display);
    EXPECT_EQ(maskRedisAddress(c.text), c.display);
  }
}

TEST(RedisAddress, FaultsNamedWithoutThePassword) {
  const char* bad[] = {
      "host:abc",         "host:70000",          "redis://:hunter2@host:0",   "redis://:hunter2@host/x",
      "rediss://:hunter2@host", "unix://relative.sock", "unix:///s.sock?timeout=1", "redis://host?db=1",
      "redis://:hunter2%zz@host",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    const Result<RedisAddress> a = parseRedisAddress(text);
    EXPECT_FALSE(a);
    const std::string& err = a.reason();
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace vostrel
