#!/usr/bin/env bash
# The runtime and development packages, unpacked into a temporary root, are
# enough to build and run programs: C through pkg-config, C++ through the
# CMake package. The header and the library come from the root, not from
# the build tree or the machine's folders.
# Usage: check_consumer.sh packages-dir sources-dir cxx-consumer-dir cc cmake cxx
source "$(dirname "$0")/common.sh"
sources=$2
cxx_consumer=$3
cc=$4
cmake=$5
cxx=$6

root=$work/root
unpack_into "$root" libhttp-auth1 libhttp-auth-dev
standins=$(standins_dir)
lib=$root/usr/lib/$multiarch

# The .pc file names /usr; the sysroot moves its folders into the root.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
export PKG_CONFIG_SYSROOT_DIR=$root
flags=$(pkg-config --cflags --libs http_auth) || fail "pkg-config does not find http_auth in the unpacked root"
echo "pkg-config: $flags"
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -MD -MF "$work/consumer.d" -o "$work/consumer" "$sources/consumer.c" \
  $flags -Wl,-rpath-link,"$standins" || fail "the C consumer does not build against the unpacked files"
grep -q "$root/usr/include/http_auth.h" "$work/consumer.d" || fail "the C consumer did not use the unpacked header"

export LD_LIBRARY_PATH=$lib:$standins
resolved=$(ldd "$work/consumer" | awk '$1 == "libhttp_auth.so.1" {print $3}')
[ "$resolved" = "$lib/libhttp_auth.so.1" ] || fail "libhttp_auth.so.1 resolves to '$resolved', not the unpacked library"
"$work/consumer" || fail "the C consumer"

"$cmake" -S "$cxx_consumer" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath-link,$standins" >"$work/cxx.log" 2>&1 \
  || { cat "$work/cxx.log"; fail "find_package(http_auth) in the unpacked root"; }
grep -q "^http_auth_DIR:PATH=$lib/cmake/http_auth\$" "$work/cxx/CMakeCache.txt" \
  || fail "find_package(http_auth) did not take the unpacked CMake package"
"$cmake" --build "$work/cxx" >>"$work/cxx.log" 2>&1 || { cat "$work/cxx.log"; fail "the C++ consumer does not build"; }
"$work/cxx/cxx_consumer" || fail "the C++ consumer"
echo "C and C++ consumers built against the unpacked packages and ran"
