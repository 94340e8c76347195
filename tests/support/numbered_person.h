#pragma once
// Persons of the register as the fake core serves them to tests and benchmarks: number i
// gives a stable id, name and code, so each side of a sync can be matched by number.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "core/records.h"

namespace norvane::testing {

inline Person NumberedPerson(int i, std::vector<std::string> devices) {
  Person p;
  p.ID = fmt::format("00000000-0000-4000-8000-{:012}", i);
  p.FirstName = "First" + std::to_string(i);
  p.LastName = "Last";
  p.FullName = p.FirstName + " Last";
  p.PersonCode = "E" + std::to_string(i);
  p.Status = "ACTIVE";
  p.AccessibleDeviceIDs = std::move(devices);
  return p;
}

}  // namespace norvane::testing
