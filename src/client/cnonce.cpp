/*
 * Turns fresh random bytes into hex text, the client nonce of Digest answers.
 */
#include "client/internal.h"
#include "crypto/internal.h"

namespace http_auth {

bool make_cnonce(char dst[cnonce_text_capacity]) noexcept {
  unsigned char bytes[cnonce_random_bytes];
  // On failure dst is left unwritten.
  if (!random_bytes(bytes, sizeof bytes)) {
    return false;
  }
  hash_to_hex(bytes, sizeof bytes, dst);
  return true;
}

}  // namespace http_auth
