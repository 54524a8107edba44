// Server side: the part headers of the server.
#pragma once

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"
#include "server/account_service.h"
#include "server/basic_list.h"
#include "server/change_watch.h"
#include "server/client_request.h"
#include "server/credential_table.h"
#include "server/digest_offer.h"
#include "server/lifecycle.h"
#include "server/nonce_cache.h"
#include "server/password_files.h"
#include "server/realm.h"
#include "server/refusal_throttle.h"
#include "server/request_check.h"
