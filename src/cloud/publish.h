#pragma once
// JSON publications through the gateway's MQTT client: mqtt::Publish, silent without a
// client, and util::Publish, which logs a missing client or topic.

#include <exception>
#include <string>
#include <string_view>

#include "cloud/mqtt_client.h"
#include "core/json.h"
#include "core/log.h"

namespace norvane {

namespace detail {
template <class T>
bool MarshalForPublish(const T& value, std::string& out) {
  try {
    out = Marshal(value);
    return true;
  } catch (const std::exception& e) {
    Logf("ERROR marshalling JSON: {}", e.what());
    return false;
  }
}
bool CheckPublishTarget(const MqttClientPtr& client, std::string_view topic);
}  // namespace detail

namespace mqtt {
// Asynchronous JSON publication; silent when there is no client or no topic.
template <class T>
void Publish(const MqttClientPtr& client, std::string_view topic, const T& value) {
  if (!client || topic.empty()) return;
  std::string bytes;
  if (detail::MarshalForPublish(value, bytes)) client->PublishBytes(std::string(topic), std::move(bytes));
}
}  // namespace mqtt

namespace util {
// As mqtt::Publish, but logs a missing client or topic. Used by every envelope publication.
template <class T>
void Publish(const MqttClientPtr& client, std::string_view topic, const T& value) {
  if (!detail::CheckPublishTarget(client, topic)) return;
  std::string bytes;
  if (detail::MarshalForPublish(value, bytes)) client->PublishBytes(std::string(topic), std::move(bytes));
}
}  // namespace util

}  // namespace norvane
