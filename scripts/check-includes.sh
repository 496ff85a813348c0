#!/usr/bin/env bash
# Checks that every source folder includes only the folders below it, in the order the tree is built on
# (from the bottom): engine (its core, then engine/extras, the optional units the core reaches only through
# the weak declarations of engine/extras.h), json, host, logging, request (the request model the receivers
# share), websocket, then service_proxy and front side by side (siblings over websocket: neither includes
# the other; the plug-in joins them), plugin.
# Reads the tracked files only; prints each wrong-way include and exits 1 if any.
# The build refuses the same includes (each folder's headers are reachable only through its target);
# this check names them all at once, before a build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Folder and its place in the order; the longest matching prefix decides. Folders of one place are
# siblings: each may include only itself of that place.
folders=(engine:0 engine/extras:1 json:2 host:3 logging:4 request:5 websocket:6 service_proxy:7 front:7 plugin:8)

# "rank folder" of a path; "-1 -" outside every folder.
place_of() {
    local path=$1 best=-1 best_folder=- best_len=0 entry folder rank
    for entry in "${folders[@]}"; do
        folder=${entry%:*}
        rank=${entry##*:}
        if [[ $path == "$folder"/* && ${#folder} -gt $best_len ]]; then
            best=$rank
            best_folder=$folder
            best_len=${#folder}
        fi
    done
    echo "$best $best_folder"
}

host_headers=" $(git ls-files host/include | xargs -n1 basename | tr '\n' ' ') "
failures=0
while IFS= read -r file; do
    read -r own own_folder < <(place_of "$file")
    [[ $own -lt 0 ]] && continue
    while IFS=: read -r line included; do
        if [[ $included == */* ]]; then
            read -r target target_folder < <(place_of "$included")
        elif [[ $host_headers == *" $included "* && ! -e $(dirname "$file")/$included ]]; then
            target=3  # an agent interface, included by its bare name
            target_folder=host
        else
            continue
        fi
        if [[ $target -lt $own || ($target -eq $own && $target_folder == "$own_folder") ]]; then
            continue
        fi
        if [[ $target -eq $own ]]; then
            echo "$file:$line: includes $included, a sibling folder"
        else
            echo "$file:$line: includes $included, a folder above it"
        fi
        failures=$((failures + 1))
    done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(git ls-files 'engine/*' 'json/*' 'host/*' 'logging/*' 'request/*' 'websocket/*' 'service_proxy/*' 'front/*' 'plugin/*' | grep -E '\.(cpp|h)$')

if [[ $failures -gt 0 ]]; then
    echo "$failures include(s) against the folder order" >&2
    exit 1
fi
echo "includes follow the folder order"
