#!/usr/bin/env bash
# Installs the build tree into a private temporary prefix, checks the layout,
# then builds and runs a C consumer (pkg-config) and a C++ consumer
# (find_package) against the installed files only.
# Only the library's own components are installed: the tools and the module
# may name absolute folders (under /etc), which a test must not write to.
# Usage: check_install.sh build-dir consumer-source-dir cmake cc cxx libdir version [flags [emulator]]
# With an emulator (a cross build), the consumers run through it; the
# emulator may be a ;-separated list (a CMake list: program and arguments).
set -euo pipefail
build=$1
sources=$2
cmake=$3
cc=$4
cxx=$5
libdir=$6
version=$7
flags=${8:-}
IFS=';' read -r -a emulator <<<"${9:-}"

work=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
case $libdir in
  /*) echo "an absolute library folder ($libdir) cannot move to a test prefix; skipped"; exit 0 ;;
esac

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for component in runtime development platform-standins; do
  "$cmake" --install "$build" --prefix "$prefix" --component "$component" >>"$work/install.log" \
    || { cat "$work/install.log"; fail "install of $component"; }
done

lib=$prefix/$libdir
for f in include/http_auth.h "$libdir/libhttp_auth.so.1" "$libdir/libhttp_auth.so" \
         "$libdir/pkgconfig/http_auth.pc" "$libdir/cmake/http_auth/http_authConfig.cmake" \
         "$libdir/cmake/http_auth/http_authConfigVersion.cmake"; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
[ -L "$lib/libhttp_auth.so.1" ] || fail "libhttp_auth.so.1 is not a link to the versioned file"
[ "$(readlink "$lib/libhttp_auth.so")" = libhttp_auth.so.1 ] || fail "libhttp_auth.so does not point to libhttp_auth.so.1"
soname=$(readelf -d "$lib/libhttp_auth.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libhttp_auth.so.1 ] || fail "soname is '$soname'"

# The runtime component alone: no header, no development link, no stand-ins.
"$cmake" --install "$build" --prefix "$work/runtime" --component runtime >/dev/null
[ -e "$work/runtime/$libdir/libhttp_auth.so.1" ] || fail "runtime component lacks libhttp_auth.so.1"
leftover=$(cd "$work/runtime" && find . \( -type f -o -type l \) ! -name 'libhttp_auth.so.1*' | sort)
[ -z "$leftover" ] || fail "runtime component installs more than the library: $leftover"

# The module's component, staged as for an image: the module with its load
# line and its commented configuration for a2enmod. A build without the
# module (a cross build without the target's apxs) stages nothing.
DESTDIR=$work/module-stage "$cmake" --install "$build" --component apache-module >/dev/null
if [ -n "$(find "$work/module-stage" -name mod_http_auth.so 2>/dev/null)" ]; then
  load=$(find "$work/module-stage" -path '*/apache2/mods-available/http_auth.load')
  conf=$(find "$work/module-stage" -path '*/apache2/mods-available/http_auth.conf')
  [ -n "$load" ] && grep -q '^LoadModule http_auth_module ' "$load" \
    || fail "the apache-module component lacks http_auth.load"
  [ -n "$conf" ] || fail "the apache-module component lacks http_auth.conf"
  active=$(grep -Ev '^[[:space:]]*(#|$)|^[[:space:]]*</?IfModule' "$conf" || true)
  [ -z "$active" ] || fail "the staged http_auth.conf sets something: $active"
fi

# C through pkg-config. The run path is the consumer's business when the
# prefix is not a system folder; the link needs the stand-ins that the
# library names, which a cross linker does not look up through the
# library's run path.
export PKG_CONFIG_PATH=$lib/pkgconfig
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
pc_version=$(pkg-config --modversion http_auth)
[ "$pc_version" = "$version" ] || fail "pkg-config version is '$pc_version', not '$version'"
pc_libdir=$(pkg-config --variable=libdir http_auth)
[ "$pc_libdir" = "$lib" ] || fail "pkg-config libdir is '$pc_libdir', not '$lib'"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -std=c11 -Wall -Wextra -Werror -o "$work/c_consumer" "$sources/consumer.c" \
  $(pkg-config --cflags --libs http_auth) -Wl,-rpath,"$pc_libdir" -Wl,-rpath-link,"$pc_libdir" \
  || fail "C consumer does not build"
${emulator[@]+"${emulator[@]}"} "$work/c_consumer" || fail "C consumer"

# C++ through find_package, with nothing but the prefix to go on.
"$cmake" -S "$sources/cxx_consumer" -B "$work/cxx_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags -Wall -Wextra -Werror" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags -Wl,-rpath-link,$lib" -DCMAKE_BUILD_TYPE=Release >"$work/cxx_configure.log" \
  || { cat "$work/cxx_configure.log"; fail "find_package(http_auth)"; }
"$cmake" --build "$work/cxx_build" >"$work/cxx_build.log" || { cat "$work/cxx_build.log"; fail "C++ consumer does not build"; }
${emulator[@]+"${emulator[@]}"} "$work/cxx_build/cxx_consumer" || fail "C++ consumer"
echo "installed into a temporary prefix; both consumers built and ran"
