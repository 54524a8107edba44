#!/usr/bin/env bash
# The packages of a cross build run on their architecture: a C program built
# with the cross compiler against the unpacked libhttp-auth-dev (pkg-config,
# the unpacked root as sysroot) runs under the emulator with the unpacked
# libhttp-auth1 and the stand-ins of http-auth-platform-standins.
# Usage: PACKAGE_ARCH=arch check_cross_consumer.sh packages-dir consumer.c triple emulator
source "$(dirname "$0")/common.sh"
consumer=$2
triple=$3
emulator=$4

root=$work/root
unpack_into "$root" libhttp-auth1 libhttp-auth-dev http-auth-platform-standins
lib=$root/usr/lib/$multiarch
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=$root
flags=$(pkg-config --cflags --libs http_auth) || fail "pkg-config does not find http_auth in the unpacked root"
# shellcheck disable=SC2086
"$triple-gcc" -std=c11 -Wall -Wextra -Werror -o "$work/consumer" "$consumer" $flags -Wl,-rpath-link,"$lib" \
  || fail "the C program does not build against the unpacked $PACKAGE_ARCH packages"
LD_LIBRARY_PATH=$lib "$emulator" "$work/consumer" || fail "the C program fails under $emulator"
echo "the $PACKAGE_ARCH packages' library runs a C program under $emulator"
