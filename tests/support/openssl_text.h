// MD5, SHA-256 and SHA-512/256 in lowercase hexadecimal, and Base64,
// computed with OpenSSL and never with the library's own code, so that a
// test comparing the two catches a fault on either side.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace test_support {

// The digest named as OpenSSL names it ("MD5", "SHA256", "SHA512-256") in
// lowercase hexadecimal. Empty when OpenSSL fails, which no expected text
// equals.
inline std::string hex_digest(const char *openssl_name, const std::string &text) {
  const EVP_MD *md = EVP_get_digestbyname(openssl_name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md == nullptr || EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1) {
    return {};
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 0x0f];
  }
  return out;
}

inline std::string md5_hex(const std::string &text) { return hex_digest("MD5", text); }

// What the library writes after the HA1 of an extra algorithm's line: the
// first 8 bytes of MD5("extra tie:" and the 16 bytes of the user's MD5 HA1),
// in hexadecimal; it ties the line to the Digest file's line of the user.
inline std::string extra_tie(const std::string &user, const std::string &realm, const std::string &password) {
  const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
  std::string bytes;
  for (size_t i = 0; i < ha1.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(ha1.substr(i, 2), nullptr, 16));
  }
  return md5_hex("extra tie:" + bytes).substr(0, 16);
}

inline std::string base64(const std::string &text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace test_support
