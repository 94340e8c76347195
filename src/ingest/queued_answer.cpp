/*
 * Turns a possibly deferred forwarding result into one HTTP answer. The PushDataDeferred callback
 * and the response's deferred sender may run in either order. The shared Pending, under its mutex,
 * makes whichever runs second send the answer. If the callback has already run before
 * AnswerWhenQueued checks, the answer is returned directly and no deferred sender is used.
 */
#include "ingest/queued_answer.h"

#include <mutex>
#include <optional>

namespace norvane {

namespace {
// Whichever comes second, the outcome or the server's sender, sends the answer.
struct Pending {
  std::mutex mu;
  std::optional<web::WebResponse> answer;
  std::function<void(web::WebResponse)> send;
};
}  // namespace

web::WebResponse AnswerWhenQueued(PushDataService& push, std::any record, std::string_view kind,
                                  std::function<web::WebResponse()> ok) {
  auto pending = std::make_shared<Pending>();
  push.PushDataDeferred(std::move(record), kind, [pending, ok = std::move(ok)](std::string_view result) {
    web::WebResponse answer = result == kProcessingComplete
                                  ? ok()
                                  : web::WebResponse::Message(503, "Event queue is full, try again later");
    std::function<void(web::WebResponse)> send;
    {
      std::lock_guard lock(pending->mu);
      // No sender is registered yet, so the answer is parked for the return below or for the
      // deferred sender.
      if (!pending->send) {
        pending->answer = std::move(answer);
        return;
      }
      send = std::move(pending->send);
    }
    // send runs outside the lock, so a slow send never holds the mutex.
    send(std::move(answer));
  });
  {
    std::lock_guard lock(pending->mu);
    if (pending->answer) return std::move(*pending->answer);
  }
  web::WebResponse later;
  later.deferred = [pending](std::function<void(web::WebResponse)> send) {
    std::optional<web::WebResponse> answer;
    {
      std::lock_guard lock(pending->mu);
      if (pending->answer) answer = std::move(pending->answer);
      else pending->send = std::move(send);
    }
    if (answer) send(std::move(*answer));
  };
  return later;
}

}  // namespace norvane
