#include "core/internal.h"

namespace http_auth {

// Static initialisation: usable from the first call, with no constructor
// running in the host process.
pthread_mutex_t http_auth_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

}  // namespace http_auth
