#!/usr/bin/env bash
# ./run demo: the library in Apache httpd on 127.0.0.1, in a sandbox.
#
# Builds a demo build whose library reads its files under build/demo/root,
# writes the configuration there (policy basic_digest, qop on, Digest with
# SHA-256 offered first and MD5 second), a Basic user (htpasswd) and Digest
# users (http-auth-passwd, which writes the MD5 and the SHA-256 file), starts a private D-Bus bus
# with the substitute device service and httpd with the module on a free
# port, shows one Digest and one Basic request with curl, then the library's
# own client (http-auth-fetch) signing in, and runs until Ctrl-C.
# Everything it started is stopped again on the way out.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build/demo
root=$build/root
httpd_dir=$build/httpd
brand=Demo
serial=DEMO00112233
device_realm=${brand}_${serial}
modules_dir=$(apxs -q LIBEXECDIR)
apache_bin=$(apxs -q SBINDIR)/$(apxs -q TARGET)

step() { printf '\n== %s\n' "$*"; }
random_password() { head -c 12 /dev/urandom | base64 | tr -d '/+=' | cut -c1-12; }

step "Building the demo (library root $root)"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHTTP_AUTH_WERROR=ON \
  -DHTTP_AUTH_ROOT="$root" -DHTTP_AUTH_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target mod_http_auth http-auth-passwd device-service http-auth-fetch >/dev/null

bus_dir=
httpd_pid=
client_dir=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$httpd_pid" ] && kill -0 "$httpd_pid" 2>/dev/null; then
    kill -TERM "$httpd_pid" 2>/dev/null || true
    wait "$httpd_pid" 2>/dev/null || true
  fi
  if [ -n "$client_dir" ]; then
    rm -rf "$client_dir"
  fi
  if [ -n "$bus_dir" ]; then
    "$top/tools/private-bus.sh" stop "$bus_dir" || true
    rm -rf "$bus_dir"
  fi
  echo "demo stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

step "Writing the sandbox configuration"
rm -rf "$root" "$httpd_dir"
mkdir -p "$root/etc/conf.d" "$root/etc/apache2" "$root/run/apache2" \
  "$httpd_dir/htdocs/protected" "$httpd_dir/htdocs/ws" "$httpd_dir/logs" "$httpd_dir/run"
chmod 755 "$root" "$root/etc" "$root/etc/conf.d" "$root/etc/apache2" "$root/run" "$root/run/apache2"
config_without_algorithms=$'AUTHENTICATION_POLICY=basic_digest\nQOP=yes\n'
# SHA-256 first: clients that know it (curl, current browsers) answer it;
# the others answer the MD5 line.
config_text="${config_without_algorithms}DIGEST_ALGORITHMS=SHA-256,MD5"$'\n'
printf '%s' "$config_text" >"$root/etc/conf.d/http_auth"
: >"$root/run/apache2/parameters.conf"
: >"$root/etc/apache2/digest_auth_passwd"
chmod 640 "$root/etc/apache2/digest_auth_passwd"
is_root=false
[ "$(id -u)" -eq 0 ] && is_root=true
$is_root && chgrp shadow "$root/etc/apache2/digest_auth_passwd"
echo "  $root/etc/conf.d/http_auth: $(tr '\n' ' ' <"$root/etc/conf.d/http_auth")"

step "Starting the private D-Bus bus with the substitute device service"
# A short folder of its own: socket paths are limited to 107 bytes.
bus_dir=$(mktemp -d /tmp/http-auth-demo-bus.XXXXXX)
chmod 755 "$bus_dir"
bus_line=$(DEVICE_SERVICE=$build/tools/device-service "$top/tools/private-bus.sh" start "$bus_dir" \
  --serial "$serial" --brand "$brand")
export "${bus_line?}"
echo "  $bus_line (Brand $brand, SerialNumber $serial)"

step "Adding the users"
basic_user=basicuser
basic_password=$(random_password)
digest_user=digestuser
digest_password=$(random_password)
ws_user="service user"
ws_password=$(random_password)
htpasswd -B -c -i "$root/etc/apache2/basic_auth_passwd" "$basic_user" <<<"$basic_password" 2>/dev/null
chmod 640 "$root/etc/apache2/basic_auth_passwd"
$is_root && chgrp shadow "$root/etc/apache2/basic_auth_passwd"
echo "  Basic:  $basic_user (htpasswd -B)"

passwd_tool=$build/tools/http-auth-passwd
run_passwd_tool() {  # realm user password
  "$passwd_tool" --stdin --realm "$1" modify "$2" 2>&1 <<<"$3"
}
add_digest_user() {  # realm user password
  local status=0 errors
  if $is_root; then
    # One call writes the SHA-256 file and then the MD5 (Digest) file.
    errors=$(run_passwd_tool "$@") || status=$?
    if [ "$status" -ne 0 ]; then
  echo "$errors" >&2
  exit 1
    fi
    return
  fi
  # The library hands each new password file to root and the group "shadow".
  # An ordinary user cannot give a file away: the rewrite then stops at the
  # chown, with the complete new file left as the temporary file, which the
  # demo moves into place itself. The SHA-256 file comes first, so the demo
  # writes the MD5 file in a pass without SHA-256 offered, then the SHA-256
  # file (the tool stops there again, with the same password in both).
  local pass config temp
  for pass in md5 sha256; do
    if [ "$pass" = md5 ]; then
      config=$config_without_algorithms temp=.digest_auth_passwd file=digest_auth_passwd
    else
      config=$config_text temp=.digest_auth_passwd.sha256 file=digest_auth_passwd.sha256
    fi
    printf '%s' "$config" >"$root/etc/conf.d/http_auth"
    status=0
    errors=$(run_passwd_tool "$@") || status=$?
    if [ "$status" -eq 4 ] && grep -q "Failed to chown .*/$temp:" <<<"$errors"; then
      mv "$root/etc/apache2/$temp" "$root/etc/apache2/$file"
    else
      echo "$errors" >&2
      exit 1
    fi
  done
  echo "  (not root: the files could not be given to root:shadow; the demo moved the new files into place)"
}
add_digest_user device "$digest_user" "$digest_password"
echo "  Digest: $digest_user in realm $device_realm (http-auth-passwd: MD5 and SHA-256 files)"
add_digest_user webservice "$ws_user" "$ws_password"
echo "  Digest: '$ws_user' in realm ${brand}_WS_${serial} (http-auth-passwd --realm webservice)"

if $is_root; then
  # httpd does not serve as root; its children run as nobody in the group
  # that may read the password files, as on the device.
  if ! setpriv --reuid=nobody --regid=shadow --init-groups test -r "$root/etc/apache2/digest_auth_passwd"; then
    echo "demo: user nobody (group shadow) cannot reach $root; make the folders above it searchable" >&2
    exit 1
  fi
  run_as=$'User nobody\nGroup shadow'
else
  run_as="# httpd runs as $(id -un), who started it."
fi

step "Starting Apache httpd with the module"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$httpd_dir/htdocs/protected/index.html" <<'HTML'
<!DOCTYPE html>
<html><head><title>libhttp_auth demo</title></head>
<body><p>Authenticated by libhttp_auth in the device realm.</p></body></html>
HTML
cat >"$httpd_dir/htdocs/ws/index.html" <<'HTML'
<!DOCTYPE html>
<html><head><title>libhttp_auth demo</title></head>
<body><p>Authenticated by libhttp_auth in the web-service realm.</p></body></html>
HTML
cat >"$httpd_dir/htdocs/index.html" <<'HTML'
<!DOCTYPE html>
<html><head><title>libhttp_auth demo</title></head>
<body><p><a href="/protected/">device realm (Digest or Basic)</a> -
<a href="/ws/">web-service realm (Digest)</a></p></body></html>
HTML
chmod -R a+rX "$httpd_dir/htdocs"
cat >"$httpd_dir/httpd.conf" <<CONF
# libhttp_auth demo: Apache httpd with mod_http_auth on 127.0.0.1:$port.
ServerRoot "$httpd_dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$httpd_dir/run/httpd.pid"
DefaultRuntimeDir "$httpd_dir/run"
ErrorLog "$httpd_dir/logs/error.log"
LogLevel warn http_auth:info
CustomLog "$httpd_dir/logs/access.log" common
$run_as

LoadModule mpm_event_module $modules_dir/mod_mpm_event.so
LoadModule authz_core_module $modules_dir/mod_authz_core.so
LoadModule authz_user_module $modules_dir/mod_authz_user.so
LoadModule dir_module $modules_dir/mod_dir.so
LoadModule mime_module $modules_dir/mod_mime.so
LoadModule http_auth_module $build/host/apache/mod_http_auth.so

# Several child processes with threads: the module shares the library's
# Digest nonces between them, so a client whose next request reaches
# another child goes on with its nonce.
ServerLimit 3
StartServers 3
ThreadLimit 25
ThreadsPerChild 25
MaxRequestWorkers 75
MinSpareThreads 1
MaxSpareThreads 75
KeepAlive On

# The library's syslog messages also go to the error log.
HttpAuthEchoSyslog On

TypesConfig /etc/mime.types
DirectoryIndex index.html
DocumentRoot "$httpd_dir/htdocs"
<Directory "$httpd_dir/htdocs">
  Require all granted
</Directory>
<Location /protected>
  HttpAuth On
  HttpAuthRealm Device
  Require valid-user
</Location>
<Location /ws>
  HttpAuth On
  HttpAuthRealm WebService
  Require valid-user
</Location>
CONF
"$apache_bin" -d "$httpd_dir" -f "$httpd_dir/httpd.conf" -DFOREGROUND &
httpd_pid=$!
for _ in $(seq 200); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
    break
  fi
  if ! kill -0 "$httpd_pid" 2>/dev/null; then
    echo "demo: httpd did not start:" >&2
    cat "$httpd_dir/logs/error.log" >&2 || true
    exit 1
  fi
  sleep 0.05
done
echo "  httpd (pid $httpd_pid) listens on 127.0.0.1:$port; logs in $httpd_dir/logs"

base=http://127.0.0.1:$port
step "A Digest request: curl --digest -u $digest_user:... $base/protected/"
echo "  The server offers SHA-256 first, then MD5 (DIGEST_ALGORITHMS=SHA-256,MD5); curl answers SHA-256:"
curl -s -v -o /dev/null --digest -u "$digest_user:$digest_password" "$base/protected/" 2>&1 |
  grep -iE '^< (HTTP/|WWW-Authenticate|Authentication-Info)|^> Authorization' |
  sed -E 's/(response|username)="[0-9a-f]{16}[0-9a-f]*"/\1="..."/g; s/^/  /' || true
step "A Basic request: curl --basic -u $basic_user:... $base/protected/"
curl -s -i --basic -u "$basic_user:$basic_password" "$base/protected/" |
  grep -iE '^HTTP/|libhttp_auth' | sed 's/^/  /' || true

step "The library's own client: http-auth-fetch --user $digest_user $base/protected/"
echo "  Three requests on one connection; the answers carry rising counts under one nonce,"
echo "  and the server proves with rspauth that it knows the password:"
# The password goes to the client in a file only it can read.
client_dir=$(mktemp -d "$build/client.XXXXXX")
printf '%s\n' "$digest_password" >"$client_dir/password"
chmod 600 "$client_dir/password"
"$build/tools/http-auth-fetch" -v -n 3 --require-rspauth --user "$digest_user" \
  --password-file "$client_dir/password" "$base/protected/" 2>&1 >/dev/null |
  grep -E '^< HTTP/|^> Authorization|^< Authentication-Info|^\* (server|the server|request)' |
  sed -E 's/(response|username|rspauth)="[0-9a-f]{16}[0-9a-f]*"/\1="..."/g; s/^/  /' || true
rm -rf "$client_dir"
client_dir=

if $is_root; then
  change_note=""
else
  change_note=$'\n    (as an ordinary user the tool cannot give the new file to root:shadow and says so;\n    then move '"$root"$'/etc/apache2/.digest_auth_passwd into place as the demo did)'
fi
cat <<TEXT

== Try it
  curl --digest -u '$digest_user:$digest_password' $base/protected/
  curl --basic  -u '$basic_user:$basic_password' $base/protected/
  curl --digest -u '$ws_user:$ws_password' $base/ws/
  The library's client (the password in a file):
    printf '%s\\n' '$digest_password' >pw; $build/tools/http-auth-fetch -v --user $digest_user --password-file pw $base/protected/
  Browser: $base/ (user $digest_user, password $digest_password; current browsers answer SHA-256)
  Change a Digest password while httpd runs (it reads the file again on the next request):
    $bus_line $passwd_tool modify $digest_user$change_note
  Logs: $httpd_dir/logs/error.log and access.log

Press Ctrl-C to stop.
TEXT
wait "$httpd_pid"
