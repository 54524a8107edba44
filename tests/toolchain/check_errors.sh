#!/usr/bin/env bash
# The toolchain files stop the configuration with a message that names what
# is missing (no architecture chosen, no sysroot, a sysroot without
# pkg-config folder, no cross compiler), instead of letting a later check
# fail with a message that names none of it. Needs no cross compiler.
# Usage: check_errors.sh cmake source-dir
set -euo pipefail
cmake=$1
source=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/http_auth_toolchain.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

# expect name "text the message must hold" cmake-arguments...
expect() {
  local name=$1 wanted=$2
  shift 2
  local status=0
  "$cmake" -S "$source" -B "$work/$name" "$@" >"$work/$name.log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "FAIL $name: the configuration succeeded"
    failures=$((failures + 1))
  elif ! tr -s ' \n' ' ' <"$work/$name.log" | grep -qF "$wanted"; then
    echo "FAIL $name: no message with \"$wanted\"; the output was:"
    cat "$work/$name.log"
    failures=$((failures + 1))
  else
    echo "ok $name"
  fi
}

multiarch=$source/cmake/toolchain-debian-multiarch.cmake
sdk=$source/cmake/toolchain-device-sdk.cmake
expect multiarch_no_target "set HTTP_AUTH_TARGET_ARCH to aarch64 or armhf" -DCMAKE_TOOLCHAIN_FILE="$multiarch"
expect multiarch_unknown_target "it is \"mips\"" -DCMAKE_TOOLCHAIN_FILE="$multiarch" -DHTTP_AUTH_TARGET_ARCH=mips

expect sdk_no_sysroot "set DEVICE_SYSROOT" -DCMAKE_TOOLCHAIN_FILE="$sdk" -DDEVICE_TRIPLE=aarch64-linux-gnu
expect sdk_missing_sysroot "is not a sysroot (it has no usr/include)" -DCMAKE_TOOLCHAIN_FILE="$sdk" \
  -DDEVICE_TRIPLE=aarch64-linux-gnu -DDEVICE_SYSROOT="$work/nowhere"
mkdir -p "$work/bare/usr/include"
expect sdk_no_pkgconfig "has no pkg-config folder" -DCMAKE_TOOLCHAIN_FILE="$sdk" \
  -DDEVICE_TRIPLE=aarch64-linux-gnu -DDEVICE_SYSROOT="$work/bare"
mkdir -p "$work/sysroot/usr/include" "$work/sysroot/usr/lib/pkgconfig"
expect sdk_no_compiler "the cross compiler none-linux-gnu-gcc is not found" -DCMAKE_TOOLCHAIN_FILE="$sdk" \
  -DDEVICE_TRIPLE=none-linux-gnu -DDEVICE_SYSROOT="$work/sysroot"

# A cross build that asks for the module without the target's apxs would
# install no module and succeed; it stops instead (any cross build will do:
# the check comes before anything is compiled for the target).
expect cross_module_without_apxs "the module cannot be built for this target" -DCMAKE_SYSTEM_NAME=Linux \
  -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DHTTP_AUTH_BUILD_TESTS=OFF -DHTTP_AUTH_BUILD_PLATFORM_STANDINS=ON \
  -DHTTP_AUTH_BUILD_APACHE_MODULE=ON

[ "$failures" -eq 0 ] || exit 1
echo "every toolchain error names its cause"
