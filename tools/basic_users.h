// Basic users of http-auth-passwd: the Basic password file is changed by
// the tool itself (the library only reads it), with the same safe
// replacement as the Digest file.
#pragma once

namespace basic_users {

enum class hash_method { recommended, bcrypt };

// Adds (PASSWD_ADD), changes (PASSWD_MODIFY, adding a missing user) or
// removes (PASSWD_REMOVE) user in the Basic password file at path, through
// the new file temporary_path beside it. The
// reasons of a refusal or failure are printed to standard error, prefixed
// with program. Result: 0 done, 1 refused (bad name or password, user
// exists), 4 the file could not be read or replaced.
int change(const char *program, const char *path, const char *temporary_path, const char *user, const char *password,
           int action, hash_method method);

}  // namespace basic_users
