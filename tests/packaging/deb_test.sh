#!/usr/bin/env bash
# The panelhost package as a user gets it: unpacked with dpkg into a scratch
# folder, the installed panelhost, its manual page and its bash completion
# are tried, and every shared library the binary loads must be covered by
# the package's Depends.
# Usage: deb_test.sh PACKAGE.deb VERSION DIST_DIR
set -uo pipefail
deb=$(realpath -- "$1") version=$2 dist=$(realpath -- "$3")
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
if readelf -S --wide "$bin" | grep -qE ' \.(symtab|debug_[a-z]+) '; then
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
        sed -n "/^ *panelhost $verb\$/,/^ *panelhost [a-z-]*\$/p" <<<"$page" | grep -q -- "$option" ||
            fail "the manual page does not name '$verb $option'"
    done
done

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
     "$(wc -w <<<"$libraries") libraries covered by Depends"
