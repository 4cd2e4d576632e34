#!/usr/bin/env bash
# The README's quick start as a new user runs it: a fresh clone of the
# repository, then each line of the quick start's code block, in order, in
# the clone. Every line runs as written except the build (scripts/build.sh),
# which would build the whole tree again: it is replaced by a copy of the
# dist/ this build made. The package is installed with apt-get as the README
# says (root, on a throwaway machine) and removed again at the end; serve
# runs until it answers its page, then is stopped.
# Usage: quickstart_test.sh SOURCE_DIR DIST_DIR
set -uo pipefail
source=$(realpath -- "$1") dist=$(realpath -- "$2")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if [ "$(id -u)" -ne 0 ]; then echo "quickstart_test: not root: the package cannot be installed; skipped" >&2; exit 77; fi
if dpkg-query -W -f='${Status}' panelhost 2>/dev/null | grep -q 'install ok installed'; then
    echo "quickstart_test: a panelhost package is installed already; not replaced, skipped" >&2; exit 77
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quickstart.XXXXXX")
serve_pid=
cleanup() {
    [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
    if dpkg-query -W -f='${Status}' panelhost 2>/dev/null | grep -q 'install ok installed'; then
        DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq panelhost >/dev/null 2>&1 ||
            echo "FAIL: apt-get remove panelhost" >&2
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

git clone -q "$source" "$scratch/clone" || { echo "FAIL: git clone $source" >&2; exit 1; }
clone=$scratch/clone
# The quick start's code block, as the clone's README has it.
mapfile -t lines < <(sed -n '/^## Quick start$/,/^## /p' "$clone/README.md" | sed -n '/^```sh$/,/^```$/p' | sed '1d;$d')
[ ${#lines[@]} -ge 6 ] || { echo "FAIL: the README's quick start has ${#lines[@]} lines: ${lines[*]}" >&2; exit 1; }

ran_build=0 ran_install=0 ran_verbs=()
for line in "${lines[@]}"; do
    command=${line%%#*}
    case $command in
    scripts/build.sh*)
        echo "quickstart: $line  [replaced: dist/ copied from this build]"
        mkdir -p "$clone/dist" && cp -a "$dist/." "$clone/dist/" || fail "copying dist/"
        ran_build=1
        continue ;;
    "panelhost serve "*)
        echo "quickstart: $line  [run until it answers, then stopped]"
        (cd "$clone" && exec bash -c "exec $command") >"$scratch/serve.out" 2>"$scratch/serve.err" &
        serve_pid=$!
        url=
        for _ in $(seq 100); do
            url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/' "$scratch/serve.out" | head -1)
            [ -n "$url" ] && break
            kill -0 "$serve_pid" 2>/dev/null || break
            sleep 0.1
        done
        if [ -z "$url" ]; then
            fail "$line printed no URL: $(cat "$scratch/serve.err")"
        else
            [ "$url" = "http://127.0.0.1:8080/" ] || fail "$line serves at $url, not the README's http://127.0.0.1:8080/"
            page=$(curl -s --max-time 5 "$url") || fail "no answer from $url"
            grep -q '<canvas id="picture"' <<<"$page" || fail "$url did not answer the page"
        fi
        kill "$serve_pid" 2>/dev/null; wait "$serve_pid" 2>/dev/null; serve_pid=
        ran_verbs+=(serve)
        continue ;;
    esac
    echo "quickstart: $line"
    (cd "$clone" && DEBIAN_FRONTEND=noninteractive bash -e -c "$command") >"$scratch/out" 2>"$scratch/err"
    status=$?
    [ $status -eq 0 ] || { fail "$line exited $status: $(tail -5 "$scratch/err")"; continue; }
    case $command in
    apt-get*) ran_install=1
        [ "$(command -v panelhost)" = /usr/bin/panelhost ] || fail "after $line, panelhost is $(command -v panelhost)" ;;
    "panelhost validate "*--format\ junit*) ran_verbs+=(junit)
        grep -q '<testsuite' "$clone/report.xml" 2>/dev/null || fail "$line wrote no JUnit report.xml" ;;
    "panelhost validate "*) ran_verbs+=(validate)
        tail -1 "$scratch/out" | grep -qE '^[1-9][0-9]* passed, 0 failed$' || fail "$line ended: $(tail -1 "$scratch/out")" ;;
    "panelhost run "*) ran_verbs+=(run)
        # The volts needle (element 2) moved to 28, and the frame is a PNG.
        grep -qE '^element 2 needle .* result=28 ' "$scratch/out" || fail "$line: the volts needle did not move: $(cat "$scratch/out")"
        [ "$(head -c 8 "$clone/frame.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$line wrote no PNG" ;;
    esac
done
[ $ran_build -eq 1 ] || fail "the quick start does not build (scripts/build.sh)"
[ $ran_install -eq 1 ] || fail "the quick start does not install the package with apt-get"
[ "${ran_verbs[*]}" = "validate junit run serve" ] || fail "the quick start ran ${ran_verbs[*]}, not validate, junit, run, serve"

[ $failures -eq 0 ] || exit 1
echo "quickstart_test: ${#lines[@]} lines of the README's quick start run in a fresh clone (the build replaced by a copy of dist/)"
