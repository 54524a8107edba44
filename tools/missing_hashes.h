// http-auth-passwd list-missing: the Digest users who have no hash of an
// offered extra algorithm. While one exists the web server does not offer
// that algorithm (so that no client answers it for a user it would lock
// out); setting the user's password again writes the hash.
#pragma once

namespace missing_hashes {

// Prints one line "ALGORITHM REALM USER" (REALM: device or webservice) per
// Digest user of digest_file who has no line in the file of an algorithm
// that DIGEST_ALGORITHMS of config_file offers (the files beside
// digest_file: ".sha256", ".sha512-256"). Result: 0, or 4 after printing
// the reason when the Digest file cannot be read.
int list(const char *program, const char *config_file, const char *digest_file);

}  // namespace missing_hashes
