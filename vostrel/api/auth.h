// Bearer-token access to a group of routes. With a token set, a request
// passes only with "Authorization: Bearer <token>"; any other gets status
// 401, the JSON envelope {"data":null,"msg":"unauthorized","ok":false} and
// "WWW-Authenticate: Bearer". The comparison takes the same time wherever
// the texts differ. An empty token lets every request through.
//
// The tokens are never written anywhere (logs, answers).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vostrel/http/message.h"

namespace vostrel::service {

// Whether a and b are equal, in time that depends on their lengths only.
bool constantTimeEqual(std::string_view a, std::string_view b);

class TokenGate {
 public:
  // Any of tokens opens the gate; empty entries are dropped. With none left,
  // the gate is open.
  explicit TokenGate(std::vector<std::string> tokens);

  bool enabled() const { return !tokens_.empty(); }
  // Whether r carries one of the tokens (or the gate is open).
  bool admits(const HttpRequest& r) const;

  // h behind the gate: a refused request is answered at once, h does not
  // run. h itself when the gate is open.
  AsyncHandler guard(AsyncHandler h) const;

 private:
  // Constant after construction.
  std::vector<std::string> tokens_;
};

}  // namespace vostrel::service
