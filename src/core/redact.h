#pragma once
// Secrets out of texts that people read: error texts, log lines, API answers. Some
// protocols carry a password in the query string (UfaceX's "pass") and an address may carry
// user:password@, so a URL shown to anyone keeps only its scheme, host, port and path.

#include <string>
#include <string_view>

namespace norvane {

// scheme://host[:port]/path of `url`: user information, query and fragment removed. A text
// without "://" loses its query and fragment only.
std::string RedactUrl(std::string_view url);

// `text` with every http(s)/mqtt(s)/ws(s) URL in it passed through RedactUrl. A URL ends at
// white space or a quote.
std::string RedactUrlsIn(std::string_view text);

}  // namespace norvane
