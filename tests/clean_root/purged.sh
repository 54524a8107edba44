#!/usr/bin/env bash
# After installed.sh: the administrator's own configuration taken away, the
# packages purged as apt does it; httpd then starts and serves without them.
# README.Debian says that the password files stay, which is checked before
# they go too, so that run.sh finds the root as it was before the packages.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  tail -n 20 /var/log/apache2/error.log >&2 2>/dev/null || true
  exit 1
}

a2disconf -q http-auth-location
rm -f /etc/apache2/conf-available/http-auth-location.conf
rm -rf /var/www/html/protected
apt-get purge -y -q --autoremove libapache2-mod-http-auth http-auth-tools libhttp-auth-dev libhttp-auth1 \
  http-auth-platform-standins >/tmp/purge.log 2>&1 || { cat /tmp/purge.log >&2; fail "apt purge"; }
grep '^Purging configuration files for ' /tmp/purge.log || true
[ ! -e /etc/apache2/mods-enabled/http_auth.load ] || fail "the module is still enabled after the purge"
for file in /etc/apache2/digest_auth_passwd /etc/apache2/basic_auth_passwd /etc/apache2/digest_auth_passwd.sha256; do
  [ -e "$file" ] || fail "$file went with the purge, though README.Debian says the password files stay"
done
rm -f /etc/apache2/digest_auth_passwd /etc/apache2/basic_auth_passwd /etc/apache2/digest_auth_passwd.sha256
sed -i '/DBUS_SYSTEM_BUS_ADDRESS=unix:path=\/run\/http-auth-standins\/bus/d' /etc/apache2/envvars
apache2ctl start || fail "httpd does not start after the purge"
status=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1/ || true)
[ "$status" = 200 ] || fail "httpd after the purge answers $status, not 200"
apache2ctl stop
echo "purged.sh: httpd starts and serves after the purge"
