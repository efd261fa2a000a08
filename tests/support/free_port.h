// A TCP port on 127.0.0.1 that nothing listens on right now.
//
// Ports come from below the kernel's ephemeral range, so an outgoing
// connection made meanwhile (by this test or a parallel one) cannot take the
// port between a service's stop and its restart on the same port.
#pragma once

namespace vostrel::testing {

int freePort();

}  // namespace vostrel::testing
