#!/usr/bin/env bash
# Fails when clang-format (Debian's, with the .clang-format at the repository root) would change a tracked
# C++ file, and names each such file; `clang-format -i FILE` fixes it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

command -v clang-format >/dev/null || { echo "check-format.sh: clang-format is missing (package clang-format)" >&2; exit 1; }
unformatted=()
while IFS= read -r -d '' file; do
    clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(git ls-files -z '*.cpp' '*.h')
if ((${#unformatted[@]})); then
    printf '%s\n' "${unformatted[@]}" >&2
    echo "${#unformatted[@]} file(s) not formatted as .clang-format says (clang-format -i fixes them)" >&2
    exit 1
fi
echo "every C++ file is formatted as .clang-format says"
