// The request entry fuzzed with the device identity known.
constexpr bool server_auth_identity_known = true;
#include "server_auth_target.h"
