#!/usr/bin/env bash
# The release archive as a user gets it: unpacked, its checksums verified,
# its modules byte-identical to the ones in dist/, the panel and tokens files
# and the example flight the project's (and the flight replays there), the example gauge's files as built, and nothing in it that
# the checksums leave unaccounted for.
# Usage: archive_test.sh ARCHIVE.zip DIST_DIR AIRCRAFT_DIR (panel.cfg, tokens.toml, flight.csv, flight.actions)
set -uo pipefail
zip=$(realpath -- "$1") dist=$(realpath -- "$2") aircraft=$(realpath -- "$3")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

[ -f "$zip" ] || { echo "FAIL: $zip is missing (cmake --build <build> --target gauge_archive)" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/archive-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
unzip -q "$zip" -d "$scratch" || { echo "FAIL: unzip $zip" >&2; exit 1; }

# One folder, named like the archive.
top=$(basename "$zip" .zip)
[ "$(ls -A "$scratch")" = "$top" ] || fail "the archive should hold the one folder $top/, not: $(ls -A "$scratch" | tr '\n' ' ')"
cd "$scratch/$top" || exit 1

sha256sum --strict --quiet -c SHA256SUMS || fail "the checksums do not verify"
listed=$(awk '{ print $2 }' SHA256SUMS | sort)
present=$(find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)
[ "$listed" = "$present" ] || fail "SHA256SUMS lists [$(echo $listed)], the folder holds [$(echo $present)]"

# The modules: the same set as dist/, byte for byte.
archived=$(ls -1 -- *.gau 2>/dev/null | sort)
built=$(cd "$dist" && ls -1 -- *.gau | sort)
[ -n "$archived" ] && [ "$archived" = "$built" ] ||
    fail "modules in the archive [$(echo $archived)], in dist/ [$(echo $built)]"
for m in $archived; do
    cmp -s "$m" "$dist/$m" || fail "$m differs from $dist/$m"
done

# The panel file is the project's, and every module it names is here and is
# named in the install text.
for f in panel.cfg tokens.toml flight.csv flight.actions; do
    cmp -s "$f" "$aircraft/$f" || fail "$f differs from $aircraft/$f (or is missing)"
done
named=$(sed -n 's/^gauge[0-9]*=\([^!]*\)!.*/\1/p' panel.cfg)
[ -n "$named" ] || fail "panel.cfg names no gauge"
for module in $named; do
    [ -f "$module.gau" ] || fail "panel.cfg names $module, which is not in the archive"
    grep -q "$module.gau" INSTALL.txt || fail "INSTALL.txt does not name $module.gau"
done
grep -q "tokens.toml" INSTALL.txt || fail "INSTALL.txt does not name tokens.toml"
grep -q "flight.csv" INSTALL.txt && grep -q "flight.actions" INSTALL.txt ||
    fail "INSTALL.txt does not name the example flight's files"
# The tokens file names the tokens, which panelhost reads beside the modules.
"$dist/panelhost" run QV_VornVA.gau --tokens tokens.toml --set volts=28 --set generator=1 >/dev/null ||
    fail "panelhost run QV_VornVA.gau --tokens tokens.toml --set volts=28 failed in the unpacked archive"

# The example flight plays on the panel beside it, as INSTALL.txt shows
# (the modules found beside panel.cfg, the tokens file beside it naming the
# timeline's columns), into an animation libwebp's tools read.
out=$("$dist/panelhost" replay panel.cfg --library-dir . --timeline flight.csv --actions flight.actions \
      --animation "$scratch/flight.webp" 2>&1) || fail "panelhost replay of the example flight failed in the unpacked archive: $out"
grep -q "0 faults; 1 actions run" <<<"$out" || fail "the example flight's replay says: $out"
webpinfo "$scratch/flight.webp" >/dev/null || fail "webpinfo does not take the example flight's animation"
rm -f "$scratch/flight.webp"

# The example gauge, with the files it goes with, as the build left them.
for f in ExampleControls.gau tokens.toml events.toml; do
    cmp -s "examples/$f" "$dist/examples/$f" || fail "examples/$f differs from $dist/examples/$f (or is missing)"
done
grep -q "examples/" INSTALL.txt || fail "INSTALL.txt does not name examples/"
"$dist/panelhost" run examples/ExampleControls.gau --tokens examples/tokens.toml --events examples/events.toml \
    --set switch=1 >/dev/null || fail "panelhost run examples/ExampleControls.gau failed in the unpacked archive"

[ $failures -eq 0 ] || exit 1
echo "archive_test: $(basename "$zip"): $(wc -l < SHA256SUMS) files verified, modules identical to dist/"
