#pragma once
// Reading a command payload into the MQTTPayload envelope. The core's commands are read
// field by field in the order the message writes them: a faulty field ends the decode and
// the fields before it keep their values. A payload that is not an envelope becomes the
// envelope's data as text; an envelope without data lends the whole object as data.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/records.h"

namespace norvane {

// Deeper payloads are refused before parsing: every later step (copies, serialisation)
// recurses once per level, and no command nests more than a few levels.
inline constexpr int kMaxCommandNesting = 1000;

struct DecodedEnvelope {
  MQTTPayload envelope;
  std::optional<Error> error;  // the payload did not decode as an envelope
};

// Never fails as a whole: on an error the envelope keeps the fields decoded before the
// faulty one and its data is the payload text, trimmed of quotes and white space.
DecodedEnvelope DecodeCommandEnvelope(std::string_view payload);

// The text without leading and trailing double quotes, spaces, CR, LF and tabs.
std::string TrimQuotesAndSpace(std::string_view text);

// Deepest nesting of arrays and objects in a JSON text (strings skipped); stops counting
// once past `limit`.
int JsonNestingDepth(std::string_view text, int limit);

}  // namespace norvane
