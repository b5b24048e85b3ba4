#!/usr/bin/env bash
# The bash completions as the package installs them: each file loads under bash-completion, and
# completes its program's flags, the values that have a form (--relay, --body) and, after the
# receiver's --exec, commands. Usage: completions.sh DIR (the completions directory).
set -euo pipefail
dir=$1
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# compopt works only while bash itself runs a completion; its options do not change the words.
compopt() { :; }

failures=0
# check PROGRAM-FILE "COMMAND LINE, the last word being completed" EXPECTED-WORD...
check() {
  local file=$1 line=$2
  shift 2
  # shellcheck source=/dev/null
  source "$dir/$file"
  local -a words
  read -r -a words <<<"$line"
  [[ $line == *' ' ]] && words+=("")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  local function
  function=$(complete -p "$file" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  "$function" "$file" "${words[COMP_CWORD]}" "${words[COMP_CWORD - 1]:-}"
  local want
  for want in "$@"; do
    if ! printf '%s\n' "${COMPREPLY[@]}" | grep -qxF -- "$want"; then
      echo "'$line' does not offer '$want' (offers: ${COMPREPLY[*]})" >&2
      failures=$((failures + 1))
    fi
  done
}

check notification-send "notification-send --ti" --title --timeout --timeout-ms
check notification-send "notification-send --relay ht" http:// https://
check notification-send "notification-send --body " -
check notification-send "notification-send --title t --to" --token-file
check notification-receiver "notification-receiver --de" --desktop
check notification-receiver "notification-receiver --exec-t" --exec-timeout
check notification-receiver "notification-receiver --se" --secret-file
check notification-receiver "notification-receiver --al" --allow-from
check notification-receiver "notification-receiver --json --exec bas" bash
check notification-receiver "notification-receiver --exec /bin/sh -c x -- --js" --json
if ((failures > 0)); then
  exit 1
fi
echo "both complete their flags"
