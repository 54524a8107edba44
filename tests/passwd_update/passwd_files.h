// What the tests of the password file update expect to find on disk: the
// realms of the test device and file lines computed independently of the
// library (OpenSSL's MD5 and base64).
#pragma once

#include <string>
#include <vector>

#include "support/openssl_text.h"

namespace passwd_files {

inline constexpr char brand[] = "Example";
inline constexpr char serial[] = "0123456789AB";
inline constexpr char device_realm[] = "Example_0123456789AB";
inline constexpr char ws_realm[] = "Example_WS_0123456789AB";

inline constexpr char real_file[] = "/etc/apache2/digest_auth_passwd";
inline constexpr char temp_file[] = "/etc/apache2/.digest_auth_passwd";
inline constexpr char directory[] = "/etc/apache2";

const char *realm_of(int realm_type);
using test_support::base64;
using test_support::md5_hex;
// The line that the library writes for this user: "user:realm:HA1\n", the
// user in base64 for a web-service realm.
std::string line(const std::string &user, int realm_type, const std::string &password);

// The whole file at path as the library names it (through the sandbox
// root); empty when it does not exist.
std::string read(const char *system_path);
// A test case's name made of a label: its letters and digits, each other run
// of characters one '_'.
std::string case_name(const char *label);
void write(const char *system_path, const std::string &contents);
bool exists(const char *system_path);

// True when every line of text has the written form: a name, ':', a realm,
// ':', 32 lowercase hexadecimal digits and "\n", with a last line end.
bool well_formed(const std::string &text);
std::vector<std::string> lines_of(const std::string &text);

}  // namespace passwd_files
