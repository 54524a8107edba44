#!/usr/bin/env bash
# debian/libhttp-auth1.symbols names every symbol that the packaged library
# exports, under its version node, with the minimum version of its node
# (VERS_1.1 came with 1.1.0), and nothing else; the package carries it.
# Usage: check_symbols.sh packages-dir symbols-file
source "$(dirname "$0")/common.sh"
symbols_file=$2

unpack_into "$work/root" libhttp-auth1
lib=$work/root/usr/lib/$multiarch/libhttp_auth.so.1
[ -e "$lib" ] || fail "libhttp-auth1 holds no libhttp_auth.so.1"

# "name@node" of every versioned definition, the nodes themselves included.
nm -D --defined-only "$lib" | awk '
  $2 == "A" && $3 ~ /^VERS_/ { print $3 "@" $3; next }
  { n = split($3, part, "@@"); if (n == 2) print part[1] "@" part[2]; else print "unversioned:" $3 }' \
  | sort >"$work/exported"
grep '^ ' "$symbols_file" | awk '{print $1}' | sort >"$work/listed"

status=0
while read -r symbol; do
  case $symbol in
    unversioned:*) echo "${symbol#unversioned:} is exported without a version node"; status=1 ;;
    *)
      node=${symbol#*@}
      version=${node#VERS_}.0
      echo "$symbol is exported but not in $symbols_file; add the line ' $symbol $version'"
      status=1
      ;;
  esac
done < <(comm -23 "$work/exported" "$work/listed")
while read -r symbol; do
  echo "$symbol is in $symbols_file but not exported by the library"
  status=1
done < <(comm -13 "$work/exported" "$work/listed")

# The minimum version of an entry is the release that brought its node.
while read -r symbol version; do
  node=${symbol#*@}
  wanted=${node#VERS_}.0
  if [ "$version" != "$wanted" ]; then
    echo "$symbol has the minimum version $version; its node $node came with $wanted"
    status=1
  fi
done < <(grep '^ ' "$symbols_file" | awk '{print $1, $2}')
[ "$status" -eq 0 ] || fail "the symbols file and the library's exports differ"

# dh_makeshlibs put exactly these entries in the package.
dpkg-deb -e "$(deb_of libhttp-auth1)" "$work/control"
[ -f "$work/control/symbols" ] || fail "libhttp-auth1 carries no symbols file"
grep '^ ' "$work/control/symbols" | awk '{print $1}' | sort >"$work/packaged"
diff -u "$work/listed" "$work/packaged" >&2 || fail "the packaged symbols file differs from $symbols_file"
echo "$(wc -l <"$work/listed") symbols listed, exported and packaged"
