// The JSON API as its route tests use it: requests as the server hands them
// over, and the answers byte for byte (the envelopes the routes share, and
// the headers every one carries).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vostrel/http/message.h"

namespace vostrel::testing::envelope {

inline constexpr char kNotAllowed[] = "{\"data\":null,\"msg\":\"Method not allowed\",\"ok\":false}\n";
inline constexpr char kInvalidJson[] = "{\"data\":null,\"msg\":\"invalid json\",\"ok\":false}\n";
inline constexpr char kRedisError[] = "{\"data\":null,\"msg\":\"redis error\",\"ok\":false}\n";

// A request to the routes as the server hands it over.
inline service::HttpRequest apiRequest(const std::string& method, const std::string& target,
                                       const std::string& body = "") {
  service::HttpRequest r;
  r.method = method;
  r.target = target;
  r.body = body;
  return r;
}

inline std::string okEnvelope(const std::string& dataJson) {
  return "{\"data\":" + dataJson + ",\"msg\":\"ok\",\"ok\":true}\n";
}

inline void expectCorsHeaders(const service::HttpResponse& w) {
  EXPECT_EQ(w.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
  EXPECT_EQ(w.header("Access-Control-Allow-Headers"), "Content-Type");
}

// Every envelope: status 200, the cross-origin headers, JSON, byte-exact body.
inline void expectEnvelope(const service::HttpResponse& w, const std::string& want) {
  EXPECT_EQ(w.status, 200);
  expectCorsHeaders(w);
  EXPECT_EQ(w.header("Content-Type"), "application/json");
  EXPECT_EQ(w.body, want);
}

}  // namespace vostrel::testing::envelope
