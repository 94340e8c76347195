#pragma once
// What a hardware operation gives back: its value, the raw body of the last HTTP response
// received (empty when none arrived) and an error. The raw text travels on into process
// results and diagnostics, also when the call failed. Also the values terminals and servers
// both give back: a page of persons and a health status.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/records.h"

namespace norvane {

template <class T = std::monostate>
struct Outcome {
  T value{};
  std::string raw;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }

  static Outcome Success(T v, std::string raw = {}) { return Outcome{std::move(v), std::move(raw), std::nullopt}; }
  static Outcome Failure(Error e, std::string raw = {}) { return Outcome{T{}, std::move(raw), std::move(e)}; }
};

struct PersonPage {
  std::vector<Person> persons;
  int64_t total = 0;  // persons on the device
};

struct HealthStatus {
  std::string status;  // "ONLINE" or "OFFLINE"
  std::string message;
};

using RawOutcome = Outcome<>;  // raw response (or message) and error only

inline RawOutcome RawSuccess(std::string raw = {}) { return RawOutcome{{}, std::move(raw), std::nullopt}; }
inline RawOutcome RawFailure(Error e, std::string raw = {}) { return RawOutcome{{}, std::move(raw), std::move(e)}; }

}  // namespace norvane
