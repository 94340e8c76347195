#pragma once
// NORVANE_TEST_TIME_SCALE=N (N >= 2; for tests and demonstrations of the executable only):
// the scheduler's fixed delays and the keep-alive and sync intervals it is given are divided
// by N, so a test of the whole process sees minutes of periodic work in seconds. Unset, or
// anything else, changes nothing.

#include "core/time.h"

namespace norvane {

// Installs the scaled scheduler delays for the life of the process; no-op at scale 1.
void ApplyTestTimeScale();
Duration ScaledInterval(Duration interval);

}  // namespace norvane
