#!/usr/bin/env bash
# The modules' linker launcher: runs the link command it is given, which
# writes the shipped module stripped by the linker (-s), then the same
# command without -s into "<output>.debug": the debug copy, with its DWARF.
# Both links take the same objects, linker script and options (and the same
# image base), so the debug copy's code and data lie at the same addresses
# as the shipped module's; its debug sections come after every loaded
# section. The import library is written by the first link only.
set -euo pipefail
"$@"
args=()
output=
expect_output=0
# The second link writes a file of the same name in a folder of its own:
# without a .def file, the export table holds the output's file name.
scratch=
for arg in "$@"; do
  if [ "$expect_output" = 1 ]; then
    output=$arg
    scratch=$(mktemp -d "$(dirname "$output")/.debug-link.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    args+=("$scratch/$(basename "$output")")
    expect_output=0
    continue
  fi
  case $arg in
    -s) continue ;;
    -Wl,--out-implib,*) continue ;;
    -o) expect_output=1 ;;
  esac
  args+=("$arg")
done
if [ -z "$output" ]; then
  echo "link_debug_copy.sh: the link command names no output (-o)" >&2
  exit 1
fi
# ld derives an image base it is not given from the output's file name, so
# the debug copy is pinned to the shipped file's base (PE32 ImageBase: the
# optional header's bytes 28..31, at e_lfanew + 0x34).
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
base=$(u32 "$output" $(( $(u32 "$output" 60) + 52 )))
"${args[@]}" "-Wl,--image-base,$(printf '0x%08x' "$base")"
mv -f "$scratch/$(basename "$output")" "$output.debug"
