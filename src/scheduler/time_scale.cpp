/*
 * Divides the scheduler's three start-up delays by the test time scale and installs them for the
 * whole process; ScaledInterval divides a given interval by the same scale.
 */
#include "scheduler/time_scale.h"

#include "core/settings.h"
#include "core/timing.h"

namespace norvane {

void ApplyTestTimeScale() {
  const int64_t scale = settings::TestTimeScale();
  if (scale == 1) return;
  TimingPolicy scaled = Timing();
  scaled.callback_setup_delay /= scale;
  scaled.first_person_sync_delay /= scale;
  scaled.first_device_sync_delay /= scale;
  // The object is never freed, so the override lasts for the process, and the static installs it
  // only once however often this runs.
  static ScopedTiming* installed = new ScopedTiming(scaled);  // for the life of the process
  (void)installed;
}

Duration ScaledInterval(Duration interval) { return interval / settings::TestTimeScale(); }

}  // namespace norvane
