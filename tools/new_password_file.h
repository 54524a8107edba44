// The first use of a password file: http-auth-passwd creates a missing one
// before it changes it, so that a fresh installation needs no file made by
// hand and every password file has the same owner, group and mode.
#pragma once

namespace new_password_file {

// Creates path, empty, when it does not exist: owned by root and the
// password group, mode 0640, so that the web server's group reads it and
// nobody else does. An existing file is left as it is. Result: 0 (created
// or there already), or 4 after printing the reason prefixed with program
// (the file is not left behind half set up). An ordinary user, who cannot
// give a file to root, keeps the new file as it is created; the library's
// rewrite then says what it could not do.
int ensure(const char *program, const char *path);

}  // namespace new_password_file
