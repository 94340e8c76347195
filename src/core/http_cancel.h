#pragma once
// Cancellation of HTTP client requests by a context: while a ScopedRequestCancel lives,
// every HttpClient request made on its thread ends ("context canceled") once the token is
// stopped. Callers that take a context (the core API calls of a request the installer made)
// set it around their requests.

#include <stop_token>

namespace norvane {

class ScopedRequestCancel {
 public:
  explicit ScopedRequestCancel(std::stop_token token);
  ~ScopedRequestCancel();
  ScopedRequestCancel(const ScopedRequestCancel&) = delete;
  ScopedRequestCancel& operator=(const ScopedRequestCancel&) = delete;

 private:
  std::stop_token previous_;
};

// The token requests on this thread are cancelled by (an empty one when none is set).
const std::stop_token& CurrentRequestCancel();

}  // namespace norvane
