// Status and Result<T>: how every fallible operation reports failure, with
// its reason, from the Redis client, the stores, the HTTP client and the
// TronGrid reader up to the log line or the answer that shows it.
//
// A Status is ok or a failure with a reason (never empty) and, where the
// failure is an HTTP answer, its status code. A Result<T> holds a T or a
// failed Status, never both.
#pragma once

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace vostrel {

class Status {
 public:
  Status() = default;  // ok

  static Status error(std::string reason, long code = 0) {
    Status s;
    s.failed_ = true;
    s.reason_ = reason.empty() ? std::string("failed") : std::move(reason);
    s.code_ = code;
    return s;
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Empty when ok.
  const std::string& reason() const { return reason_; }
  // The HTTP status of an answer that failed; 0 when the failure is not an
  // answer (a transport error, a Redis error) or when ok.
  long code() const { return code_; }

  // The same failure with `context: ` in front of its reason.
  Status withContext(const std::string& context) const {
    if (ok()) return *this;
    Status s = error(context + ": " + reason_, code_);
    s.detail_ = detail_;
    return s;
  }
  // What the other side said of the failure, as it said it (outside text:
  // quote it to show it), e.g. TronGrid's "ApiKey not exists"; empty when
  // it said nothing. Not part of the reason.
  const std::string& detail() const { return detail_; }
  Status withDetail(std::string detail) const {
    Status s = *this;
    if (!ok()) s.detail_ = std::move(detail);
    return s;
  }

 private:
  bool failed_ = false;
  std::string reason_;
  long code_ = 0;
  std::string detail_;
};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status failure) : status_(std::move(failure)) { assert(!status_.ok()); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  const std::string& reason() const { return status_.reason(); }

  // The value; a failed result has none, and asking for it ends the process
  // with its reason on standard error.
  T& value() & { return held(); }
  const T& value() const& { return held(); }
  T&& value() && { return std::move(held()); }
  T& operator*() & { return held(); }
  const T& operator*() const& { return held(); }
  T* operator->() { return &held(); }
  const T* operator->() const { return &held(); }
  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

  // Holds a value equal to v (a failure equals nothing).
  template <class U>
  friend bool operator==(const Result& r, const U& v) {
    return r.ok() && *r.value_ == v;
  }

 private:
  T& held() {
    if (!value_) noValue();
    return *value_;
  }
  const T& held() const {
    if (!value_) noValue();
    return *value_;
  }
  [[noreturn]] void noValue() const {
    std::fprintf(stderr, "Result without a value used: %s\n", status_.reason().c_str());
    std::abort();
  }

  std::optional<T> value_;
  Status status_;  // ok while value_ is set
};

}  // namespace vostrel
