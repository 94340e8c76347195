#pragma once
// MinMoe / Hikvision access-control terminal pushes (EventNotificationAlert with an
// AccessControllerEvent), decoded from the request's bytes alone so tests and the fuzz target
// need no server.
//
// A push is the bare event (JSON, or XML when the host was registered that way) or a
// multipart form: the event part, then one image/* part per picture, the closing boundary
// sometimes missing. Part names differ between firmware, so the event part is chosen by its
// Content-Type or its first non-blank byte, pictures by image/*.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/records.h"

namespace norvane::minmoe {

struct Event {
  std::string ip_address, mac_address, event_type;
  Time date_time;  // unset when the push carried none that parses
  bool has_access_event = false;  // the AccessControllerEvent object was present
  int64_t major = -1, sub = -1;   // -1: missing or empty
  std::string device_name, name, card_no, employee_no;
  std::optional<int64_t> serial_no;
  bool current_event = true;  // false: buffered while the terminal was offline
  std::string picture;        // bytes of the first image part
};

// Decodes one push. `local_zone` (an IANA name; empty = UTC) places a dateTime without
// offset. Fails when no event can be found, or the event is not a JSON object or an XML
// document.
Result<Event> DecodePush(std::string_view content_type, std::string_view body, std::string_view local_zone);

// ISO 8601 as terminals write it ("Z", "+07:00", "+0700", fractions); without an offset the
// wall time is read in `local_zone` (empty = UTC). nullopt when it does not parse.
std::optional<Time> ParseDateTime(std::string_view text, std::string_view local_zone);

// What an event is for the core.
enum class Kind { kAccess, kDoor, kException, kOperation, kUnknown };
struct Classification {
  Kind kind = Kind::kUnknown;
  std::string method;  // "face", "card", "fingerprint", "pin", "combined"; may be empty for an access
  std::string result;  // "success" or "fail" for an access
};
// By the event code (majorEventType, subEventType); never by currentVerifyMode, which is the
// reader's configured mode and not the credential used.
Classification Classify(int64_t major, int64_t sub);
std::string_view KindName(Kind kind);

// The access event for the core; the person id is the enrolled employee number turned back
// into the person's UUID when it is one without hyphens.
AccessEventSchema MapEvent(const Event& event, const Classification& c, const std::string& device_id);

// "0123...cdef" (32 hex digits) -> canonical UUID text; anything else as it is.
std::string PersonIdFromEmployeeNo(std::string_view employee_no);

}  // namespace norvane::minmoe
