// Every file the library opens. HTTP_AUTH_ROOT is empty on a device; test and
// demo builds point it at a sandbox tree. /dev/urandom is never prefixed.
#pragma once

#ifndef HTTP_AUTH_ROOT
#define HTTP_AUTH_ROOT ""
#endif

namespace http_auth::paths {

inline constexpr char config_file[] = HTTP_AUTH_ROOT "/etc/conf.d/http_auth";
inline constexpr char basic_passwd_file[] = HTTP_AUTH_ROOT "/etc/apache2/basic_auth_passwd";
inline constexpr char digest_passwd_file[] = HTTP_AUTH_ROOT "/etc/apache2/digest_auth_passwd";
inline constexpr char digest_passwd_temp_file[] = HTTP_AUTH_ROOT "/etc/apache2/.digest_auth_passwd";
// One more file per extra Digest algorithm, same lines with its longer HA1.
inline constexpr char digest_sha256_passwd_file[] = HTTP_AUTH_ROOT "/etc/apache2/digest_auth_passwd.sha256";
inline constexpr char digest_sha256_passwd_temp_file[] = HTTP_AUTH_ROOT "/etc/apache2/.digest_auth_passwd.sha256";
inline constexpr char digest_sha512_256_passwd_file[] = HTTP_AUTH_ROOT "/etc/apache2/digest_auth_passwd.sha512-256";
inline constexpr char digest_sha512_256_passwd_temp_file[] =
    HTTP_AUTH_ROOT "/etc/apache2/.digest_auth_passwd.sha512-256";
inline constexpr char digest_passwd_dir[] = HTTP_AUTH_ROOT "/etc/apache2";
inline constexpr char parameters_file[] = HTTP_AUTH_ROOT "/run/apache2/parameters.conf";
inline constexpr char random_device[] = "/dev/urandom";

}  // namespace http_auth::paths
