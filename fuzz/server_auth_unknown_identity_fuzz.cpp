// The request entry fuzzed while the device identity is unknown: no request
// may crash the library before the device-information service answers.
constexpr bool server_auth_identity_known = false;
#include "server_auth_target.h"
