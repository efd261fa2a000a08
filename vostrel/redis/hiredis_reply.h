// The one place where hiredis replies become RedisReply values (client.cc),
// for the blocking client and the I/O threads' lanes alike.
#pragma once

#include "vostrel/redis/client.h"

struct redisReply;

namespace vostrel {

RedisReply translateReply(const redisReply* reply);

}  // namespace vostrel
