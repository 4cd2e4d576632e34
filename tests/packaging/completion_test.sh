#!/usr/bin/env bash
# panelhost's bash completion as bash runs it: the script is sourced, the
# command line put in COMP_WORDS and COMP_CWORD, the function called, and
# what it leaves in COMPREPLY compared, one case per line of the table below,
# in a folder holding files of every kind.
# Usage: completion_test.sh COMPLETION_SCRIPT
set -uo pipefail
completion=$(realpath -- "$1")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

[ -f "$completion" ] || { echo "FAIL: $completion is missing" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/completion-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir sub
touch a.gau B.GAU panel.cfg tokens.toml pic.png notes.txt 42 sub/c.gau "with space.gau"
# Names holding a line feed.
touch "sub/new"$'\n'"line.gau"
mkdir "sub/new"$'\n'"dir"

# offered WORD... : what the completion offers for the last word, one a line
# (each quoted as bash quotes a word, so a line feed in a name shows), sorted.
offered() {
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
             _panelhost panelhost "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
             for w in "${COMPREPLY[@]}"; do [ -n "$w" ] && printf "%q\n" "$w"; done' _ "$completion" "$@" </dev/null |
        LC_ALL=C sort
}
# The words of a case as offered() prints them: "<LF>" is a line feed.
quoted() {
    local w
    for w in "$@"; do printf '%q\n' "${w//<LF>/$'\n'}"; done
}

# Each case: the command line, "|" marking the end of the word being
# completed (the words split at blanks, and at "=" as bash splits them), then
# after " => " either "= WORDS" (exactly these) or "+ WORDS" (at least these)
# and optionally "- WORDS" (none of these); "\ " is a blank within a word,
# "<LF>" a line feed, "(none)" is nothing at all.
cases=$(cat <<'EOF'
panelhost |                                  => + run validate panel serve help --help --version - a.gau
panelhost help |                             => = inspect panel replay run serve sweep validate
panelhost help run |                         => = (none)
panelhost ru|                                => = run
panelhost re|                                => = replay
panelhost --ver|                             => = --version
panelhost run |                              => = B.GAU a.gau sub with\ space.gau
panelhost run sub/|                          => = sub/c.gau sub/new<LF>dir sub/new<LF>line.gau
panelhost run a.gau --script sub/new|        => = sub/new<LF>dir sub/new<LF>line.gau
panelhost run a.gau --library-dir sub/|      => = sub/new<LF>dir
panelhost validate a.gau |                   => = B.GAU a.gau sub with\ space.gau
panelhost panel |                            => = panel.cfg sub
panelhost serve |                            => = B.GAU a.gau panel.cfg sub with\ space.gau
panelhost run a.gau --png |                  => = pic.png sub
panelhost run a.gau --png=|                  => = pic.png sub
panelhost run a.gau --png=p|                 => = pic.png
panelhost panel panel.cfg --expect |         => = pic.png sub
panelhost panel panel.cfg --diff |           => = pic.png sub
panelhost sweep a.gau --png |                => = pic.png sub
panelhost run a.gau --tokens |               => = sub tokens.toml
panelhost serve panel.cfg --tokens t|        => = tokens.toml
panelhost run a.gau --library-dir |          => = sub
panelhost validate a.gau --library-dir |     => = sub
panelhost panel panel.cfg --module-dir |     => = sub
panelhost run a.gau --script |               => + notes.txt 42 panel.cfg sub
panelhost validate a.gau --output |          => + notes.txt sub
panelhost validate a.gau --format |          => = json junit text
panelhost validate a.gau --format j|         => = json junit
panelhost validate a.gau --format=|          => = json junit text
panelhost run a.gau --budget |               => = (none)
panelhost run a.gau --budget 4|              => = (none)
panelhost run a.gau --cycles |               => = (none)
panelhost validate a.gau --budget |          => = (none)
panelhost validate a.gau --seed |            => = (none)
panelhost validate a.gau --level |           => = (none)
panelhost sweep a.gau --steps |              => = (none)
panelhost sweep a.gau --from |               => = (none)
panelhost serve a.gau --port |               => = (none)
panelhost serve a.gau --rate |               => = (none)
panelhost run a.gau --set |                  => = (none)
panelhost sweep a.gau --token |              => = (none)
panelhost panel panel.cfg --window |         => = (none)
panelhost run a.gau --timeout |              => = (none)
panelhost run a.gau -|                       => + --png --set --cycles --budget --script --tokens - --port --out --token
panelhost sweep a.gau --|                    => + --token --from --to --png --expect - --port --script --out
panelhost serve a.gau --|                    => + --port --rate --tokens - --expect --out
panelhost serve a.gau --|                    => + --record --timeline --actions - --frames
panelhost serve a.gau --record |             => + notes.txt sub
panelhost serve a.gau --timeline |           => + notes.txt sub
panelhost run a.gau |                        => + --png --set --cycles - a.gau B.GAU
panelhost run a.gau --cycles 3 |             => + --png --set --budget - a.gau 3
panelhost run --cycles 3 |                   => = B.GAU a.gau sub with\ space.gau
panelhost run --png=pic.png |                => = B.GAU a.gau sub with\ space.gau
panelhost run --png=pic.png a.gau |          => + --set --cycles - a.gau
panelhost panel panel.cfg --set 566=1 |      => + --png --window --module-dir - panel.cfg
panelhost validate a.gau --format json |     => + B.GAU a.gau - json
panelhost inspect a.gau --|                  => + --help
panelhost nosuchverb |                       => = (none)
EOF
)

n=0
while IFS= read -r line; do
    [ -n "$line" ] || continue
    n=$((n + 1))
    command=${line%% => *}
    want=${line#* => }
    command=${command%|*}   # the words up to the end of the last
    read -ra blank_split <<<"$command"
    # A blank before "|" means the last word is empty.
    [[ $command == *" " ]] && blank_split+=("")
    # bash splits words at "=" too (COMP_WORDBREAKS), "=" a word of its own.
    words=()
    for w in "${blank_split[@]}"; do
        while [[ $w == *=* ]]; do
            [ -n "${w%%=*}" ] && words+=("${w%%=*}")
            words+=("=")
            w=${w#*=}
        done
        [[ -n $w || ${#words[@]} -eq 0 || ${words[-1]} != "=" ]] && words+=("$w")
    done
    got=$(offered "${words[@]}")
    mode=${want:0:1}
    rest=${want:2}
    include=${rest%% - *}
    exclude=
    [[ $rest == *" - "* ]] && exclude=${rest#* - }
    read -a include <<<"$include"
    read -a exclude <<<"$exclude"
    if [ "$mode" = "=" ]; then
        expected=
        [ "${include[*]}" = "(none)" ] || expected=$(quoted "${include[@]}" | LC_ALL=C sort)
        [ "$got" = "$expected" ] ||
            fail "'$command|' offers [$(echo $got)], not exactly [$(echo $expected)]"
    else
        for w in "${include[@]}"; do
            grep -qxF -- "$(quoted "$w")" <<<"$got" || fail "'$command|' does not offer '$w' (offers [$(echo $got)])"
        done
    fi
    for w in "${exclude[@]}"; do
        grep -qxF -- "$(quoted "$w")" <<<"$got" && fail "'$command|' offers '$w' (offers [$(echo $got)])"
    done
done <<<"$cases"

[ $failures -eq 0 ] || exit 1
echo "completion_test: $n cases"
