#!/usr/bin/env bash
# The installed packages, used as README.Debian of libapache2-mod-http-auth,
# mod_http_auth(8) and http-auth-passwd(8) say, each step as written there:
# the platform stand-ins' bus and service, the policy, the first users, a
# protected location, a2enmod and apachectl; then signing in with curl
# (Digest MD5 and SHA-256, Basic, a wrong password), a policy whose Basic
# file is missing, the file of an offered scheme missing, and graceful and
# full restarts while clients go on.
# Runs as root on a host where the packages and apache2 and curl are
# installed and nothing else listens on port 80: the clean root of
# tests/clean_root/run.sh, or an autopkgtest testbed (debian/tests/control).
set -euo pipefail

url=http://127.0.0.1/protected/
passes=0

fail() {
  echo "FAIL: $*" >&2
  echo "---- /var/log/apache2/error.log" >&2
  tail -n 40 /var/log/apache2/error.log >&2 2>/dev/null || true
  exit 1
}
pass() {
  echo "ok: $*"
  passes=$((passes + 1))
}
step() { echo "== $*"; }

# The HTTP status of one request; curl's own options are passed through.
status_of() {
  curl -s -o /dev/null -w '%{http_code}' "$@" "$url" || true
}
expect_status() {  # expected what curl-args...
  local expected=$1 what=$2 got
  shift 2
  got=$(status_of "$@")
  [ "$got" = "$expected" ] || fail "$what: HTTP $got, not $expected"
  pass "$what: HTTP $got"
}
# The WWW-Authenticate lines of a request without credentials.
challenges() {
  curl -s -D - -o /dev/null "$url" | tr -d '\r' | grep -i '^WWW-Authenticate:' || true
}
stat_of() { stat -c '%U:%G %a' "$1"; }

step "README.Debian 1: the platform stand-ins' bus and the substitute service"
mkdir -p /run/http-auth-standins
dbus-daemon --config-file=/usr/share/http-auth/standins-bus.conf --fork
/usr/libexec/http-auth/device-service --address unix:path=/run/http-auth-standins/bus --serial 0000001 --brand Example &
echo 'export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/http-auth-standins/bus' >>/etc/apache2/envvars
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/http-auth-standins/bus
# Not a step of the documents: the service owns its name a moment later.
for _ in $(seq 100); do
  if dbus-send --bus="$DBUS_SYSTEM_BUS_ADDRESS" --print-reply --dest=org.freedesktop.DBus / \
       org.freedesktop.DBus.NameHasOwner string:com.zarn.Tessaline1 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.1
done
realm=Example_0000001

step "README.Debian 2 and 3: the policy as installed (Digest only), the first Digest user"
grep -qx 'AUTHENTICATION_POLICY=recommended' /etc/conf.d/http_auth || fail "the policy file is not as README.Debian says"
[ ! -e /etc/apache2/digest_auth_passwd ] || fail "a Digest file exists before the first user"
printf '%s\n' 'first secret' | http-auth-passwd --stdin add admin
[ "$(stat_of /etc/apache2/digest_auth_passwd)" = "root:http-auth 640" ] \
  || fail "the new Digest file is $(stat_of /etc/apache2/digest_auth_passwd), not root:http-auth 640"
pass "http-auth-passwd created the Digest file: $(stat_of /etc/apache2/digest_auth_passwd)"
grep -q "^admin:$realm:[0-9a-f]\{32\}\$" /etc/apache2/digest_auth_passwd || fail "no line of admin in $realm"
id -nG www-data | tr ' ' '\n' | grep -qx http-auth || fail "www-data is not in the group http-auth"
id -nG www-data | tr ' ' '\n' | grep -qx shadow && fail "www-data is in the group shadow"
pass "www-data reads the password files through http-auth, not shadow"

step "README.Debian 4 and 5: a protected location, a2enmod http_auth, apache2ctl start"
cat >/etc/apache2/conf-available/http-auth-location.conf <<'CONF'
HttpAuthEchoSyslog On
<Location /protected>
	HttpAuth On
	HttpAuthRealm Device
	Require valid-user
</Location>
CONF
mkdir -p /var/www/html/protected
echo protected >/var/www/html/protected/index.html
a2enconf -q http-auth-location
a2enmod -q http_auth
apache2ctl start
# httpd starts although there is no Basic file: the policy offers no Basic.
[ ! -e /etc/apache2/basic_auth_passwd ] || fail "a Basic file exists before the first Basic user"
expect_status 200 "curl --digest, MD5, while no Basic file exists" --digest -u 'admin:first secret'
expect_status 401 "curl --digest with a wrong password" --digest -u 'admin:wrong'
expect_status 401 "no credentials" 
challenges | grep -qi '^WWW-Authenticate: Basic' && fail "Basic is offered by the Digest-only policy"

step "README.Debian 2 and 3: Basic offered too, the first Basic user"
sed -i 's/^AUTHENTICATION_POLICY=.*/AUTHENTICATION_POLICY=basic_digest/' /etc/conf.d/http_auth
printf '%s\n' 'basic secret' | http-auth-passwd --basic --stdin add service
[ "$(stat_of /etc/apache2/basic_auth_passwd)" = "root:http-auth 640" ] \
  || fail "the new Basic file is $(stat_of /etc/apache2/basic_auth_passwd), not root:http-auth 640"
pass "http-auth-passwd --basic created the Basic file: $(stat_of /etc/apache2/basic_auth_passwd)"
expect_status 200 "curl --basic, the changed policy read without a restart" --basic -u 'service:basic secret'
expect_status 401 "curl --basic with a wrong password" --basic -u 'service:wrong'
expect_status 200 "curl --digest next to Basic" --digest -u 'admin:first secret'

step "libhttp_auth(3): DIGEST_ALGORITHMS=SHA-256,MD5 with a user who has no SHA-256 hash yet"
sed -i 's/^#DIGEST_ALGORITHMS=SHA-256,MD5$/DIGEST_ALGORITHMS=SHA-256,MD5/' /etc/conf.d/http_auth
grep -qx 'DIGEST_ALGORITHMS=SHA-256,MD5' /etc/conf.d/http_auth || fail "no DIGEST_ALGORITHMS line to uncomment"
expect_status 200 "curl --digest after SHA-256 was added, before the password is set again" \
  --digest -u 'admin:first secret'
missing=$(http-auth-passwd list-missing)
[ "$missing" = 'SHA-256 device admin' ] || fail "http-auth-passwd list-missing does not name admin alone: $missing"
pass "http-auth-passwd list-missing names admin"
challenges | grep -qi 'algorithm=SHA-256' && fail "SHA-256 is offered while admin has no SHA-256 hash"
printf '%s\n' 'second secret' | http-auth-passwd --stdin modify admin
[ "$(stat_of /etc/apache2/digest_auth_passwd.sha256)" = "root:http-auth 640" ] \
  || fail "the SHA-256 file is $(stat_of /etc/apache2/digest_auth_passwd.sha256), not root:http-auth 640"
[ -z "$(http-auth-passwd list-missing)" ] || fail "list-missing still names users: $(http-auth-passwd list-missing)"
first=$(challenges | head -n 1)
[[ $first == *'algorithm=SHA-256'* ]] || fail "SHA-256 is not the first challenge: $(challenges)"
pass "SHA-256 offered first once every Digest user has its hash"
expect_status 200 "curl --digest answering SHA-256, after the password was set again" \
  --digest -u 'admin:second secret'
expect_status 401 "curl --digest SHA-256 with the old password" --digest -u 'admin:first secret'

step "apache2ctl graceful and restart while clients go on"
# Each client signs in again and again; a graceful restart must not fail a
# request, a full restart may drop a connection (status 000) but never
# refuse good credentials.
clients() {  # seconds output
  local end=$((SECONDS + $1))
  while [ "$SECONDS" -lt "$end" ]; do
    status_of --digest -u 'admin:second secret' --max-time 5
    echo
    status_of --basic -u 'service:basic secret' --max-time 5
    echo
  done >"$2"
}
clients 4 /tmp/graceful.statuses &
client=$!
sleep 1
apache2ctl graceful
wait "$client"
bad=$(grep -vcx 200 /tmp/graceful.statuses || true)
[ "$bad" -eq 0 ] || fail "during a graceful restart: $(sort /tmp/graceful.statuses | uniq -c | tr '\n' ' ')"
pass "graceful: $(wc -l </tmp/graceful.statuses) requests, all 200"
clients 5 /tmp/restart.statuses &
client=$!
sleep 1
apache2ctl restart
wait "$client"
refused=$(grep -vcxE '200|000' /tmp/restart.statuses || true)
[ "$refused" -eq 0 ] || fail "during a full restart: $(sort /tmp/restart.statuses | uniq -c | tr '\n' ' ')"
[ "$(tail -n 1 /tmp/restart.statuses)" = 200 ] || fail "after the full restart: $(tail -n 3 /tmp/restart.statuses)"
pass "restart: $(wc -l </tmp/restart.statuses) requests, none refused"

step "mod_http_auth(8): the password file of an offered scheme missing stops httpd, naming it"
apache2ctl stop
for _ in $(seq 50); do pgrep -x apache2 >/dev/null || break; sleep 0.1; done
mv /etc/apache2/digest_auth_passwd /etc/apache2/digest_auth_passwd.away
apache2ctl start || true
for _ in $(seq 50); do pgrep -x apache2 >/dev/null || break; sleep 0.1; done
pgrep -x apache2 >/dev/null && fail "httpd runs without the Digest file of a Digest policy"
grep -q 'Could not open /etc/apache2/digest_auth_passwd as stream' /var/log/apache2/error.log \
  || fail "the error log does not name the missing Digest file"
pass "httpd stopped at start, the error log names /etc/apache2/digest_auth_passwd"
mv /etc/apache2/digest_auth_passwd.away /etc/apache2/digest_auth_passwd
apache2ctl start
expect_status 200 "curl --digest once the file is back" --digest -u 'admin:second secret'
apache2ctl stop
for _ in $(seq 50); do pgrep -x apache2 >/dev/null || break; sleep 0.1; done
echo "installed.sh: $passes passed, 0 failed"
