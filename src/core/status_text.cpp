/*
 * Turns result codes into fixed English texts, for the library and, through the exported function,
 * for its users. Single codes and the open range at the top are tested one by one, and the failure
 * codes index a table. Unknown codes get a placeholder, so the result is never null.
 */
#include "core/internal.h"

namespace http_auth {
namespace {

constexpr int first_failure = HTTP_AUTH_FATAL;
constexpr int last_failure = HTTP_AUTH_OTHER_ERROR;

// Indexed by code - first_failure; the order is that of the codes.
constexpr const char *failure_texts[] = {
    "Fatal error.",
    "Not initialized.",
    "Bad input. Unexpected error",
    "Memory target too small.",
    "Bad action.",
    "Duplicate data.",
    "Bad nonce.",
    "Stale nonce.",
    "Bad credentials.",
    "Bad user name.",
    "No such user in list.",
    "Bad password.",
    "Unknown or missing auth scheme.",
    "Search string not found.",
    "This process is not allowed to do a tamblor_korvo_auth_user_basic call",
    "Other error.",
};
// A code range and a table of different lengths stop the build here; two swapped texts would not.
static_assert(sizeof failure_texts / sizeof failure_texts[0] == last_failure - first_failure + 1);

}  // namespace

const char *status_text(int code) noexcept {
  if (code > HTTP_AUTH_VALUE_MISSING) {
    return "Target buffer too small.";
  }
  if (code == HTTP_AUTH_VALUE_MISSING) {
    return "Value missing. Unexpected error.";
  }
  if (code == HTTP_AUTH_OK) {
    return "No error.";
  }
  if (code >= first_failure && code <= last_failure) {
    // first_failure reads entry 0 and last_failure entry 15, the last.
    return failure_texts[code - first_failure];
  }
  return "<missing explanatory text for this error>";
}

}  // namespace http_auth

HTTP_AUTH_EXPORT const char *http_auth_translated_error(int code) noexcept { return http_auth::status_text(code); }
