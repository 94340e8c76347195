#pragma once
// A push is answered once forwarding has taken the event: at once when it answers at once,
// otherwise later (with the durable outbox, once the event is on disk).

#include <any>
#include <functional>
#include <string_view>

#include "services/push_data_service.h"
#include "web/http_types.h"

namespace norvane {

// `ok` builds the protocol's answer for a taken event; a refused one gets 503
// "Event queue is full, try again later".
web::WebResponse AnswerWhenQueued(PushDataService& push, std::any record, std::string_view kind,
                                  std::function<web::WebResponse()> ok);

}  // namespace norvane
