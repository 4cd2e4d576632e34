#!/usr/bin/env bash
# The panelhost package as a user gets it: unpacked with dpkg into a scratch
# folder, the installed panelhost, its manual page, its bash completion and
# its documentation are tried, and every shared library the binary loads
# must be covered by the package's Depends.
# Usage: deb_test.sh PACKAGE.deb VERSION DIST_DIR SOURCE_DIR
set -uo pipefail
deb=$(realpath -- "$1") version=$2 dist=$(realpath -- "$3") source=$(realpath -- "$4")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

[ -f "$deb" ] || { echo "FAIL: $deb is missing (cmake --build <build> --target deb)" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/deb-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
dpkg -x "$deb" "$scratch/root" || { echo "FAIL: dpkg -x $deb" >&2; exit 1; }
bin=$scratch/root/usr/bin/panelhost
man_page=$scratch/root/usr/share/man/man1/panelhost.1.gz
completion=$scratch/root/usr/share/bash-completion/completions/panelhost

# --- the binary
[ -x "$bin" ] || { echo "FAIL: the package installs no usr/bin/panelhost" >&2; exit 1; }
got=$("$bin" --version)
[ "$got" = "panelhost $version" ] || fail "--version printed '$got', not 'panelhost $version'"
# (grep reads the whole listing: with pipefail, an early exit would hide a match.)
if grep -qE ' \.(symtab|debug_[a-z]+) ' <<<"$(readelf -S --wide "$bin")"; then
    fail "the installed panelhost is not stripped"
fi
out=$("$bin" validate "$dist/QV_VornVA.gau" --seed 1)
status=$?
[ $status -eq 0 ] || fail "panelhost validate QV_VornVA.gau exited $status"
echo "$out" | tail -1 | grep -qE '^[1-9][0-9]* passed, 0 failed$' ||
    fail "validate's last line: $(echo "$out" | tail -1)"

# --- every verb (from the help, so no list here can fall behind) and its options
mapfile -t verbs < <("$bin" --help | sed -n '/^Subcommands:/,/^$/p' | sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p')
[ ${#verbs[@]} -gt 0 ] || fail "panelhost --help lists no verb"
options() { "$bin" "$1" --help | sed -n '/^Options:/,/^$/p' | grep -oE '^  (-[a-zA-Z],)?--[a-z][a-z0-9-]*' | sed 's/.*,//; s/^ *//'; }

# --- the manual page
page=$(MANWIDTH=200 man -l "$man_page" 2>"$scratch/man.err")
status=$?
[ $status -eq 0 ] || fail "man -l $man_page exited $status: $(cat "$scratch/man.err")"
grep -q "panelhost $version" <<<"$page" || fail "the manual page does not give version $version"
for verb in "${verbs[@]}"; do
    grep -qE "^ +panelhost $verb\$" <<<"$page" || { fail "the manual page has no section for '$verb'"; continue; }
    for option in $(options "$verb"); do
        # The verb's own section lists the option.
        grep -q -- "$option" <<<"$(sed -n "/^ *panelhost $verb\$/,/^ *panelhost [a-z-]*\$/p" <<<"$page")" ||
            fail "the manual page does not name '$verb $option'"
    done
done

# Written for a reader at 80 columns: no line wider (as man sets it at
# MANWIDTH=80), and no help-parser markers left in the COMMANDS section.
narrow=$(MANWIDTH=80 man -l "$man_page" 2>/dev/null)
wide=$(awk 'length > 80' <<<"$narrow")
[ -z "$wide" ] || fail "the manual page has $(wc -l <<<"$wide") lines wider than 80 columns at MANWIDTH=80: $(head -3 <<<"$wide")"
commands=$(sed -n '/^COMMANDS$/,/^[A-Z][A-Z ]*$/p' <<<"$narrow")
for marker in 'TEXT' 'REQUIRED' 'Excludes:' 'Needs:' ':DIR' 'Print this help message'; do
    ! grep -qE -- "$marker" <<<"$commands" || fail "the manual page's COMMANDS shows the help's marker '$marker': $(grep -m1 -E -- "$marker" <<<"$commands")"
done
# No option names a page of the source tree (docs/...) where the package
# installs it elsewhere.
if grep -qE '(^|[ (])docs/[a-z-]+\.md' <<<"$commands"; then
    fail "the manual page's COMMANDS names a docs/ page by its source path: $(grep -m1 -E '(^|[ (])docs/' <<<"$commands")"
fi
# The tokens example of EXAMPLES moves the volts needle as it says, run as
# shown beside dist/'s tokens file.
# (A line that ends in a backslash goes on on the next.)
example=$(sed -n '/^EXAMPLES$/,/^[A-Z][A-Z ]*$/p' <<<"$narrow" |
          awk '{ sub(/^ +/, ""); if (sub(/\\$/, "")) { held = held $0; next } print held $0; held = "" }' |
          grep -m1 -e '--tokens tokens.toml .*--set volts=28' | tr -s ' ')
[ -n "$example" ] || fail "the manual page's EXAMPLES has no '--set volts=28' example"
if [ -n "$example" ]; then
    out=$(cd "$scratch" && cp "$dist/QV_VornVA.gau" "$dist/tokens.toml" . &&
          eval "${example/panelhost /\"\$bin\" }" 2>&1)
    grep -qE '^element 2 needle .* result=28 ' <<<"$out" || fail "the EXAMPLES line '$example' does not move the volts needle: $out"
fi

# The sections beyond the verbs' help (packaging/panelhost.h2m).
for section in "FILE FORMATS" "EXAMPLES" "EXIT STATUS" "CONTINUOUS INTEGRATION"; do
    grep -qx "$section" <<<"$page" || fail "the manual page has no section $section"
done
# The CI section holds the GitLab CI job of docs/ci/ as it is.
ci_section=$(sed -n '/^CONTINUOUS INTEGRATION$/,/^[A-Z][A-Z ]*$/p' <<<"$page")
while IFS= read -r line; do
    [ -n "${line// /}" ] || continue
    grep -qF -- "$line" <<<"$ci_section" || fail "the manual page's CI section lacks the job's line: $line"
done <"$source/docs/ci/gitlab-ci.yml"
formats=$(sed -n '/^FILE FORMATS$/,/^[A-Z][A-Z ]*$/p' <<<"$page")
for format in "Panel file" "Tokens file" "Script" "Trace" "Validation reports" "Pictures"; do
    grep -q "^   $format" <<<"$formats" || fail "the manual page's FILE FORMATS has no part '$format'"
done
# Its examples are those of the reference pages, as they stand.
for example in "panel-files.md ini" "tokens.md toml" "commands.md text"; do
    read -r doc_page lang <<<"$example"
    block=$(sed -n "/^\`\`\`$lang\$/,/^\`\`\`\$/p" "$source/docs/$doc_page" | sed '1d;$d')
    [ -n "$block" ] || { fail "docs/$doc_page has no \`\`\`$lang example"; continue; }
    while IFS= read -r line; do
        grep -qF -- "$line" <<<"$formats" || fail "the manual page lacks the line of docs/$doc_page's example: $line"
    done <<<"$block"
done
# EXIT STATUS gives each code of the table of docs/commands.md.
codes=$(sed -n 's/^| \([0-9]\) | .*/\1/p' "$source/docs/commands.md")
[ -n "$codes" ] || fail "docs/commands.md has no table of exit codes"
for code in $codes; do
    grep -qE "^ +$code +[a-z]" <<<"$(sed -n '/^EXIT STATUS$/,/^[A-Z][A-Z ]*$/p' <<<"$page")" ||
        fail "the manual page's EXIT STATUS does not give code $code"
done
# FILES names every page of docs/.
for f in "$source"/docs/*.md; do
    grep -qF "docs/${f##*/}" <<<"$(sed -n '/^FILES$/,/^[A-Z][A-Z ]*$/p' <<<"$page")" ||
        fail "the manual page's FILES does not name docs/${f##*/}"
done

# --- the documentation: the README, the copyright, every page and picture
# of docs/ and the CI jobs, the example tokens and panel files, all as in
# the source
doc=$scratch/root/usr/share/doc/panelhost
same() {   # same INSTALLED SOURCE
    if [ ! -f "$1" ]; then fail "the package installs no ${1#"$scratch/root"}"
    elif ! cmp -s "$1" "$2"; then fail "${1#"$scratch/root"} differs from ${2#"$source/"}"; fi
}
same "$doc/README.md" "$source/README.md"
same "$doc/copyright" "$source/packaging/copyright"
same "$doc/trace.schema.json" "$source/host/trace/trace.schema.json"
same "$doc/examples/tokens.toml" "$source/aircraft/tokens.toml"
same "$doc/examples/panel.cfg" "$source/aircraft/panel.cfg"
same "$doc/examples/flight.csv" "$source/aircraft/flight.csv"
same "$doc/examples/flight.actions" "$source/aircraft/flight.actions"
shopt -s nullglob
for f in "$source"/docs/*.md "$source"/docs/*.png "$source"/docs/*.webp "$source"/docs/ci/*.yml; do
    same "$doc/${f#"$source/"}" "$f"
done
shopt -u nullglob
# Every link of the README to a file of docs/, and of a docs page to
# another page, a picture, a CI job or the README, leads to one installed.
for link in $(grep -oE '\]\(docs/[^)#]+' "$source/README.md" | sed 's/^](//' | sort -u); do
    [ -f "$doc/$link" ] || fail "the README links to $link, which the package does not install"
done
# Every relative link, whatever the file it names ends with (a link to
# the trace's schema, ../host/trace/trace.schema.json, once went unseen
# when only .md, .png and .yml links were followed); an anchor is dropped.
for f in "$source"/docs/*.md; do
    for link in $(grep -oE '\]\([^)]+\)' "$f" | sed 's/^](//; s/)$//; s/#.*//' | grep -vE '^([a-z]+:|$)' | sort -u); do
        [ -f "$doc/docs/$link" ] || fail "docs/${f##*/} links to $link, which the package does not install"
    done
done
# The copyright file in Debian's machine-readable format: the format line,
# and each Files paragraph with Copyright and License, every licence it
# names given in full in a paragraph of its own.
copyright=$doc/copyright
[ "$(head -1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "the copyright file does not start with the format line"
problems=$(awk '
    function finish() {
        if (files && (!copyright || !license)) print "a Files paragraph without Copyright or License"
        files = copyright = license = 0
    }
    /^$/ { finish(); next }
    /^Files:/ { files = 1 }
    /^Copyright:/ { copyright = 1 }
    /^License:/ {
        license = 1; name = $2
        if (files) used[name] = 1
        else { getline; if ($0 ~ /^ /) given[name] = 1 }
    }
    END { finish(); for (n in used) if (!(n in given)) print "licence " n " is named but not given in full" }
' "$copyright")
[ -z "$problems" ] || fail "copyright: $problems"
# The installed examples work as they are: the shipped panel with names.
"$bin" panel "$doc/examples/panel.cfg" --module-dir "$dist" --tokens "$doc/examples/tokens.toml" \
    --set volts=28 --set generator=1 --png "$scratch/panel.png" >/dev/null ||
    fail "panelhost panel on the installed examples failed"
# The installed example flight replays on the installed panel file (the
# tokens file beside it names the timeline's columns).
out=$("$bin" replay "$doc/examples/panel.cfg" --module-dir "$dist" --library-dir "$scratch" \
      --timeline "$doc/examples/flight.csv" --actions "$doc/examples/flight.actions" 2>&1) ||
    fail "panelhost replay of the installed example flight failed: $out"

# --- the bash completion, run as bash would run it
complete_words() {   # complete_words WORD... : what the completion offers for the last word
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
             _panelhost; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
[ -f "$completion" ] || fail "the package installs no bash completion"
offered=$(complete_words panelhost "")
for verb in "${verbs[@]}"; do
    grep -qx -- "$verb" <<<"$offered" || fail "the completion does not offer the verb '$verb'"
    offered_options=$(complete_words panelhost "$verb" --)
    for option in $(options "$verb"); do
        grep -qx -- "$option" <<<"$offered_options" || fail "the completion does not offer '$verb $option'"
    done
done
grep -qx -- "--version" <<<"$(complete_words panelhost --)" || fail "the completion does not offer --version"

# --- the package as Debian's lintian sees it: no error, warning or
# information tag (hardening, sections, changelog, fields). Only its
# spelling check of the binary is left out: it reads words in machine code
# ("Lik" in the bytes 4c 69 6b), which move with every build.
if command -v lintian >/dev/null; then
    lintian_out=$(lintian --tag-display-limit 0 --display-info --fail-on error,warning,info \
                          --suppress-tags spelling-error-in-binary "$deb" 2>&1 |
                  grep -v 'running with root privileges')
    [ -z "$lintian_out" ] || fail "lintian: $lintian_out"
else
    fail "lintian is not installed (scripts/install-deps.sh test installs it)"
fi
# The changelog names this version; Suggests names what the docs call on.
changelog_head=$(gzip -dc "$doc/changelog.gz" | head -1)
[[ $changelog_head == "panelhost ($version) "* ]] || fail "the changelog's first entry is not $version: $changelog_head"
[[ $(dpkg-deb -f "$deb" Homepage) == https://* ]] || fail "the package has no https Homepage"
suggests=$(dpkg-deb -f "$deb" Suggests)
for p in gdb-multiarch lcov chromium; do
    grep -qE "(^|, |\| )$p( |,|$)" <<<"$suggests" || fail "Suggests lacks $p: $suggests"
done

# --- every shared library is covered by Depends: the package of each .so
# (dpkg -S) is named in Depends or is a dependency, at any depth, of one that is.
depends=$(dpkg-deb -f "$deb" Depends)
grep -qE '(^|, )fonts-dejavu-core(,|$| )' <<<"$depends" || fail "Depends lacks fonts-dejavu-core: $depends"
names() { tr ',|' '\n\n' | sed 's/(.*)//; s/:.*//; s/^ *//; s/ *$//' | sed '/^$/d'; }
declare -A covered=()
queue=($(names <<<"$depends"))
while [ ${#queue[@]} -gt 0 ]; do
    p=${queue[0]}; queue=("${queue[@]:1}")
    [ -n "${covered[$p]:-}" ] && continue
    covered[$p]=1
    queue+=($(dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' "$p" 2>/dev/null | names))
done
libraries=$(ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }')
[ -n "$libraries" ] || fail "ldd lists no library for panelhost"
for lib in $libraries; do
    owner=
    for path in "$lib" "$(readlink -f "$lib")" "/usr$lib" "${lib#/usr}"; do
        owner=$(dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    if [ -z "$owner" ]; then
        fail "no Debian package owns $lib"
    elif [ -z "${covered[$owner]:-}" ]; then
        fail "$lib belongs to $owner, which Depends does not cover ($depends)"
    fi
done

[ $failures -eq 0 ] || exit 1
echo "deb_test: $(basename "$deb"): ${#verbs[@]} verbs in the manual page and the completion," \
     "$(wc -w <<<"$libraries") libraries covered by Depends, $(find "$doc" -type f | wc -l) documentation files," \
     "usr/bin/panelhost $(stat -c %s "$bin") bytes, $(dpkg-deb -f "$deb" Installed-Size) KiB installed"
