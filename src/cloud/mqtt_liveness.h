#pragma once
// How the broker connection notices a dead broker and says why a connection failed:
//  - the keep-alive the library accepts (it refuses anything under 5 s);
//  - the ping time-out: a broker that sent nothing for keep-alive + ping time-out has let
//    a ping go unanswered (the library pings after a keep-alive of silence), so the
//    connection is dropped then rather than one whole keep-alive later;
//  - failure causes in words, logged at most once per distinct cause and minute.
// libmosquitto stays inside the .cpp files of this folder.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/time.h"

namespace norvane {

inline constexpr int kMinMqttKeepAliveSeconds = 5;

// MQTT_KEEP_ALIVE_SECONDS raised to the library's minimum, with a warning naming the
// setting (the client asks once, when it starts).
int EffectiveMqttKeepAliveSeconds(int64_t configured);

// A libmosquitto result (or CONNACK refusal when `connack` is set) as words; `err` is errno
// right after the call.
std::string DescribeMqttFailure(int rc, int err, bool connack = false);

// True when the connected socket `fd` has received nothing for longer than
// keep-alive + ping time-out.
bool MqttPingOverdue(int fd, Duration keepalive, Duration ping_timeout);

// Lets a failure cause through once per `every`.
class FailureLogLimiter {
 public:
  explicit FailureLogLimiter(Duration every = std::chrono::minutes(1)) : every_(every) {}
  bool ShouldLog(const std::string& cause);

 private:
  const Duration every_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

}  // namespace norvane
