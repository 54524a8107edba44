#!/usr/bin/env bash
# Each package holds exactly its files: the platform stand-ins and the
# substitute service only in their own package, which nothing depends on;
# no stray install; the module package is not enabled on installation but
# disabled on removal; the programs are of the production build, which
# opens the device's own paths.
# Usage: check_contents.sh packages-dir upstream-version paths-header-template
source "$(dirname "$0")/common.sh"
version=$2
paths_template=$3
lib=usr/lib/$multiarch

# Shell patterns of the files (not folders) of each package, besides its
# usr/share/doc/<package>/ files.
expected_files() {
  case $1 in
    libhttp-auth1)
      echo "$lib/libhttp_auth.so.1"
      echo "$lib/libhttp_auth.so.$version"
      ;;
    libhttp-auth-dev)
      echo "usr/include/http_auth.h"
      echo "$lib/libhttp_auth.so"
      echo "$lib/pkgconfig/http_auth.pc"
      echo "$lib/cmake/http_auth/http_authConfig.cmake"
      echo "$lib/cmake/http_auth/http_authConfigVersion.cmake"
      echo "$lib/cmake/http_auth/http_auth-targets.cmake"
      echo "$lib/cmake/http_auth/http_auth-targets-*.cmake"
      echo "usr/share/man/man3/libhttp_auth.3.gz"
      ;;
    libapache2-mod-http-auth)
      echo "etc/apache2/mods-available/http_auth.load"
      echo "etc/apache2/mods-available/http_auth.conf"
      echo "etc/conf.d/http_auth"
      echo "usr/lib/apache2/modules/mod_http_auth.so"
      echo "usr/share/man/man8/mod_http_auth.8.gz"
      ;;
    http-auth-platform-standins)
      echo "$lib/libkorvo_entry.so.0"
      echo "$lib/libkorvo_entry.so.0.0.0"
      echo "$lib/libtamblor.so.0"
      echo "$lib/libtamblor.so.0.0.0"
      echo "usr/libexec/http-auth/device-service"
      echo "usr/share/http-auth/standins-bus.conf"
      echo "usr/share/lintian/overrides/http-auth-platform-standins"
      ;;
    http-auth-tools)
      echo "usr/sbin/http-auth-passwd"
      echo "usr/share/man/man8/http-auth-passwd.8.gz"
      ;;
  esac
}

status=0
for package in libhttp-auth1 libhttp-auth-dev libapache2-mod-http-auth http-auth-tools http-auth-platform-standins; do
  dpkg-deb -c "$(deb_of "$package")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' \
    | grep -v "^usr/share/doc/$package/" | sort >"$work/$package.files"
  expected_files "$package" >"$work/$package.patterns"
  while read -r file; do
    matched=0
    while read -r pattern; do
      # shellcheck disable=SC2053
      [[ $file == $pattern ]] && matched=1
    done <"$work/$package.patterns"
    [ "$matched" -eq 1 ] || { echo "$package: unexpected file $file"; status=1; }
  done <"$work/$package.files"
  while read -r pattern; do
    matched=0
    while read -r file; do
      # shellcheck disable=SC2053
      [[ $file == $pattern ]] && matched=1
    done <"$work/$package.files"
    [ "$matched" -eq 1 ] || { echo "$package: lacks $pattern"; status=1; }
  done <"$work/$package.patterns"
done
[ "$status" -eq 0 ] || fail "package contents differ from the expected files"

dpkg-deb -e "$(deb_of libapache2-mod-http-auth)" "$work/module-control"
! grep -q 'enmod' "$work/module-control/postinst" \
  || fail "libapache2-mod-http-auth enables the module on installation (postinst)"
grep -q 'adduser --quiet www-data http-auth' "$work/module-control/postinst" \
  || fail "libapache2-mod-http-auth does not add www-data to the password files' group"
grep -qx '/etc/conf.d/http_auth' "$work/module-control/conffiles" \
  || fail "/etc/conf.d/http_auth is not a configuration file of the module package"
{ grep -q 'for conf in http_auth ' "$work/module-control/prerm" \
    && grep -q 'apache2_invoke dismod' "$work/module-control/prerm"; } \
  || fail "libapache2-mod-http-auth does not disable the module on removal"
grep -qx '/etc/apache2/mods-available/http_auth.load' "$work/module-control/conffiles" \
  || fail "http_auth.load is not a configuration file of the package"
dpkg-deb -f "$(deb_of libapache2-mod-http-auth)" Depends | grep -q 'apache2-api-' \
  || fail "the module package does not depend on the web server's module interface"
for package in libhttp-auth1 libhttp-auth-dev libapache2-mod-http-auth http-auth-tools; do
  ! dpkg-deb -f "$(deb_of "$package")" Depends Recommends Pre-Depends | grep -q 'http-auth-platform-standins' \
    || fail "$package depends on the platform stand-ins, which a device must not install"
done
# An empty HTTP_AUTH_ROOT leaves each path of the paths header as it stands
# there, a whole string in the library or in the program that opens it.
unpack_into "$work/root" libhttp-auth1 libapache2-mod-http-auth http-auth-tools
strings -a "$work/root/$lib/libhttp_auth.so.$version" "$work/root/usr/lib/apache2/modules/mod_http_auth.so" \
  "$work/root/usr/sbin/http-auth-passwd" | sort -u >"$work/programs.strings"
paths=$(grep -o '"/[^"]*"' "$paths_template" | tr -d '"' || true)
[ -n "$paths" ] || fail "no path found in $paths_template"
for path in $paths; do
  grep -qxF "$path" "$work/programs.strings" || fail "no packaged program opens $path as it stands"
done
# The Debian build gives the password files to the group the packages make.
grep -qx 'http-auth' "$work/programs.strings" || fail "the packaged programs do not name the group http-auth"
echo "every package holds exactly its files; the programs open the device's paths"
