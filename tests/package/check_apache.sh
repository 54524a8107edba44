#!/usr/bin/env bash
# a2enmod http_auth in a copy of this machine's Apache configuration enables
# the packaged module and its dependency, and apache2ctl -t accepts that
# configuration with the unpacked module loaded and its directives in use.
# The machine's own /etc/apache2, /var/lib/apache2 and /run are not touched.
# Usage: check_apache.sh packages-dir apache-config-dir
source "$(dirname "$0")/common.sh"
machine_conf=$2

root=$work/root
unpack_into "$root" libhttp-auth1 libapache2-mod-http-auth
standins=$(standins_dir)
[ -f "$machine_conf/apache2.conf" ] || fail "no Apache configuration in $machine_conf"

conf=$work/apache2
cp -a "$machine_conf" "$conf"
cp "$root/etc/apache2/mods-available/http_auth.load" "$root/etc/apache2/mods-available/http_auth.conf" \
  "$conf/mods-available/"
# The load line names the installed module; this copy loads the unpacked one.
module=/usr/lib/apache2/modules/mod_http_auth.so
grep -q "^LoadModule http_auth_module $module\$" "$conf/mods-available/http_auth.load" \
  || fail "http_auth.load does not load $module"
sed -i "s|$module|$root$module|" "$conf/mods-available/http_auth.load"
# Run, lock and log folders of the copy's own; apache2ctl creates them
# otherwise under /run.
mkdir -p "$work/run/socks" "$work/lock" "$work/log"
cat >>"$conf/envvars" <<ENVVARS
export APACHE_RUN_DIR=$work/run
export APACHE_PID_FILE=$work/run/apache2.pid
export APACHE_LOCK_DIR=$work/lock
export APACHE_LOG_DIR=$work/log
ENVVARS

export APACHE_CONFDIR=$conf
export APACHE_STATE_DIRECTORY=$work/state
export LD_LIBRARY_PATH=$root/usr/lib/$multiarch:$standins
mkdir -p "$APACHE_STATE_DIRECTORY"

apache2ctl -t >"$work/before.log" 2>&1 \
  || { cat "$work/before.log"; fail "the copied configuration fails before the module is enabled"; }

# With authz_user off, enabling the module must bring it back.
a2dismod -q -f authz_user >"$work/a2dismod.log" 2>&1 || { cat "$work/a2dismod.log"; fail "a2dismod authz_user"; }
[ ! -e "$conf/mods-enabled/authz_user.load" ] || fail "a2dismod left authz_user enabled"
a2enmod http_auth >"$work/a2enmod.log" 2>&1 || { cat "$work/a2enmod.log"; fail "a2enmod http_auth"; }
cat "$work/a2enmod.log"
for f in http_auth.load http_auth.conf authz_user.load; do
  [ -L "$conf/mods-enabled/$f" ] || fail "a2enmod left mods-enabled/$f out"
done

# A location that uses every directive of the module.
cat >"$conf/conf-enabled/http-auth-check.conf" <<'LOCATION'
HttpAuthEchoSyslog On
HttpAuthThrottle 10 60
HttpAuthThrottleBackoff 30 600
HttpAuthThrottleAddresses 1024
HttpAuthThrottleIPv6Prefix 64
HttpAuthThrottleAccounts 20 600
HttpAuthThrottleAccountTable 4096
<Location /protected>
  HttpAuth On
  HttpAuthRealm WebService
  Require valid-user
</Location>
LOCATION

apache2ctl -t >"$work/check.log" 2>&1 || { cat "$work/check.log"; fail "apache2ctl -t with the module enabled"; }
cat "$work/check.log"
apache2ctl -M >"$work/modules.log" 2>&1 || { cat "$work/modules.log"; fail "apache2ctl -M"; }
grep -q '^ *http_auth_module (shared)' "$work/modules.log" || { cat "$work/modules.log"; fail "http_auth_module is not loaded"; }
echo "a2enmod http_auth and apache2ctl -t pass with the unpacked module"
