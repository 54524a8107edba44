// The password files of a serving process: reloads and usability.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/internal.h"
#include "core/robust_mutex.h"
#include "crypto/internal.h"
#include "identity/internal.h"

namespace http_auth {

// After a successful start, whose Basic load gave basic_loaded: both files
// are usable, and an unsettled Basic read is read again on the next request.
void password_files_started(int basic_loaded) noexcept;
// Reads both files again when requested, and a file that failed once it has
// changed (or was caught in a rewrite); a file that cannot be read fails only
// its own scheme's requests, logged when that starts and when it ends.
void refresh_password_files(bool requested) noexcept;
// False while the file cannot be read: its scheme's requests then fail with
// HTTP_AUTH_OTHER_ERROR.
bool basic_file_usable() noexcept;
bool digest_file_usable() noexcept;

}  // namespace http_auth
