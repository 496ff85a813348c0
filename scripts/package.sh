#!/usr/bin/env bash
# Builds the release preset (build/, compiled with dpkg-buildflags) and makes its Debian packages with
# debhelper from cmake/debian: pserver, libagenthost1 and pserver-dev, and the -dbgsym packages of the
# first two, all written into build/. The changelog there must name the project's version.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$repo_root"

install_missing_packages "${build_packages[@]}" "${package_packages[@]}"
configure_and_build release

build_dir=$repo_root/build
stage=$build_dir/deb
project_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
debian_version=$(dpkg-parsechangelog -l cmake/debian/changelog -S Version)
if [ "${debian_version%-*}" != "$project_version" ]; then
  echo "package.sh: cmake/debian/changelog is at $debian_version, the project at $project_version" >&2
  exit 1
fi

rm -rf "$stage" "$build_dir"/*.deb
mkdir -p "$stage"
cp -r cmake/debian "$stage/debian"
if ! (cd "$stage" && PSERVER_BUILD_DIR="$build_dir" PSERVER_SOURCE_DIR="$repo_root" debian/rules binary); then
  echo "package.sh: the packages could not be made; where dpkg-gensymbols names symbols that came or went" \
       "because libagenthost's interface changed on purpose, scripts/update-symbols.sh writes its file anew" >&2
  exit 1
fi
ls -l "$build_dir"/*.deb
