#pragma once
// Delivery of QoS 1 publications with a fixed retry schedule: thousands of publications in
// flight cost memory, not threads. An attempt goes to the transport on the thread that
// submits it and is settled on the thread that reports its outcome; one thread of the
// queue's own keeps the time-outs and retry pauses. At most `window` attempts are handed
// to the transport at once; a transport that reports itself full gets the attempt back
// later instead of losing it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/mqtt_client.h"

namespace norvane {

class DeliveryQueue {
 public:
  enum class SendStatus { kSent, kBusy, kFailed };
  struct SendOutcome {
    SendStatus status = SendStatus::kSent;
    std::string error;  // for kFailed
  };
  // Hands one attempt to the transport; the transport later calls Completed(attempt_id, ...).
  using Sender = std::function<SendOutcome(const std::string& topic, const std::string& payload, uint64_t attempt_id)>;

  DeliveryQueue(Sender sender, size_t window);
  ~DeliveryQueue();  // stops first
  // Ends the delivery thread: the sender is not called again. Completions may still be
  // reported (they change nothing), so a transport can be torn down between Stop and the
  // queue's destruction.
  void Stop();
  DeliveryQueue(const DeliveryQueue&) = delete;
  DeliveryQueue& operator=(const DeliveryQueue&) = delete;

  void Submit(std::string topic, std::string payload);
  // The broker acknowledged (no error) or the transport failed the attempt.
  void Completed(uint64_t attempt_id, std::optional<std::string> error);
  DeliveryStats Stats() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norvane
