#include "core/internal.h"

namespace http_auth {

// Static initialisation: usable from the first call, with no constructor
// running in the host process.
constinit recursive_mutex http_auth_mutex;

}  // namespace http_auth
