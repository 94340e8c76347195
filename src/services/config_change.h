#pragma once
// UpdateAppConfig with the step that failed, so that services can answer "failed to get
// app config" and "failed to save app config" apart.

#include <functional>

#include "core/config_store.h"

namespace norvane {

struct ConfigChange {
  enum class Step { kNone, kRead, kChange, kSave };
  Result<AppConfig> result;   // the saved configuration
  Step failed = Step::kNone;  // where it failed, when it did
};

inline ConfigChange ChangeAppConfig(const std::function<Result<void>(AppConfig&)>& change) {
  bool ran = false, changed = false;
  auto r = UpdateAppConfig([&](AppConfig& cfg) -> Result<void> {
    ran = true;
    auto out = change(cfg);
    changed = out.has_value();
    return out;
  });
  ConfigChange::Step failed = ConfigChange::Step::kNone;
  if (!r) failed = !ran ? ConfigChange::Step::kRead : !changed ? ConfigChange::Step::kChange : ConfigChange::Step::kSave;
  return {std::move(r), failed};
}

}  // namespace norvane
