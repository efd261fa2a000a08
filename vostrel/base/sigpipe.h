// Writes to a peer that has gone away (a Redis server, an HTTP client) raise
// SIGPIPE where the write cannot be told MSG_NOSIGNAL (hiredis's write(2),
// sendfile(2)), and the signal ends the process by default. The first caller
// turns it off for the process, unless the program has chosen a handler of
// its own. From any thread.
#pragma once

namespace vostrel {

void ignoreSigpipeOnce();

}  // namespace vostrel
