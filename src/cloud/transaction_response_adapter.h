#pragma once
// Answers to the core's commands, published on the response topic the command named.
// Implemented in core_api.cpp.

#include <string>

#include "cloud/mqtt_client.h"
#include "core/json.h"

namespace norvane {

class TransactionResponseAdapter {
 public:
  explicit TransactionResponseAdapter(MqttLinkPtr link) : link_(std::move(link)) {}
  virtual ~TransactionResponseAdapter() = default;

  // `data` null means no "data" key; an empty `message` leaves "message" out; "success" is
  // always written. Always reports success: delivery is only logged.
  virtual Result<void> PublishTransactionResponse(const std::string& response_topic, const std::string& transaction_id,
                                                  bool success, const std::string& message,
                                                  const OrderedJson& data = nullptr);

  template <class T>
  Result<void> PublishTransactionResponse(const std::string& response_topic, const std::string& transaction_id,
                                          bool success, const std::string& message, const T& data) {
    return PublishTransactionResponse(response_topic, transaction_id, success, message, OrderedJson(ToJson(data)));
  }

  // True when answers travel over a TLS link to the broker; credentials go out only then.
  bool LinkIsTls() const {
    auto client = CurrentClient(link_);
    return client && client->UsesTls();
  }

 private:
  MqttLinkPtr link_;
};

// Answers a command that named a response topic, when there is an adapter to answer through.
inline void AnswerIfAsked(TransactionResponseAdapter* responses, const std::string& topic, const std::string& tx,
                          bool success, const std::string& message, const OrderedJson& data = nullptr) {
  if (topic.empty() || !responses) return;
  (void)responses->PublishTransactionResponse(topic, tx, success, message, data);
}

}  // namespace norvane
