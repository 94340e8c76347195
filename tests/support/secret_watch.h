#pragma once
// A check over everything the suite captures: test passwords carry kSecretMarker, and a
// test fails when the marker shows up in a log line of the test or in the output of a
// program it ran (the gateway executable, simulators). Registered for every test program
// that links the support library.

#include <string>

namespace norvane::testing {

inline constexpr const char* kSecretMarker = "NvTestSecret";

// Records that `where` showed a test password; the running test program then fails.
void ReportSecretLeak(const std::string& where);

}  // namespace norvane::testing
