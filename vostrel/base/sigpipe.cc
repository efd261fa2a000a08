/*
 * Checks SIGPIPE's disposition once per process and ignores the signal only if still at its
 * default; concurrent callers wait for that.
 */
#include "vostrel/base/sigpipe.h"

#include <signal.h>

#include <csignal>
#include <mutex>

namespace vostrel {

void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
  });
}

}  // namespace vostrel
