#!/usr/bin/env bash
# Writes cmake/debian/libagenthost1.symbols anew from the release build's library (build/, made by
# scripts/package.sh or run.sh), for when libagenthost's interface changed on purpose: the package build
# refuses a library whose symbols differ from that file. Every symbol is given the project's version,
# since no release carries the library yet; the instances of standard and spdlog templates that the
# compiler happens to export are marked optional, as they come and go with the compiler.
set -euo pipefail
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$repo_root/build
library=$(readlink -f "$build_dir/lib/libagenthost.so.1")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
symbols=$repo_root/cmake/debian/libagenthost1.symbols

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debian"
cp "$repo_root/cmake/debian/control" "$work/debian/control"
(cd "$work" && dpkg-gensymbols -plibagenthost1 -v"$version" -e"$library" -O"$work/generated" -c0 -q)

{
  grep '^#' "$symbols"
  grep -v '^[ *]' "$work/generated"
  grep '^\*' "$symbols"
  grep '^ ' "$work/generated" | sed -E 's/^ (\(optional=templinst\))?//; s/@Base .*$//' | sort -u | while read -r name; do
    case "$name" in
      _ZNSt* | _ZNKSt* | _ZZNSt* | _ZTISt* | _ZTSSt* | _ZTVSt* | _ZN6spdlog* | _ZNK6spdlog* | _ZTIN6spdlog* | \
        _ZTSN6spdlog* | _ZTVN6spdlog*)
        echo " (optional=templinst)$name@Base $version" ;;
      *) echo " $name@Base $version" ;;
    esac
  done
} >"$work/symbols"
mv "$work/symbols" "$symbols"
echo "update-symbols.sh: $(grep -c '^ ' "$symbols") symbols of $library written to $symbols"
