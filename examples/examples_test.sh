#!/usr/bin/env bash
# The example hosts as a user runs them: the quick start twice on one directory (the second run
# finds the first one's data), then the shell with statements as arguments and on standard input.
set -euo pipefail
quickstart=$1
shell=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  if ! "${@:2}" >/dev/null; then
    echo "check failed: $1" >&2
    failures=$((failures + 1))
  fi
}

for run in 1 2; do
  out=$("$quickstart" "$dir/demo")
  check "quick start run $run: first result has the two blue cars" grep -q "^live query: 2 blue car(s)$" <<<"$out"
  check "quick start run $run: the insert arrives as a change" grep -q "^live query: 3 blue car(s)$" <<<"$out"
  check "quick start run $run: closes" grep -q "^closed the instance$" <<<"$out"
done

out=$("$shell" -d "$dir/shell" "INSERT INTO people DOCUMENTS ({'_id': 'ada', 'age': 36}), ({'_id': 'bo', 'age': 7})" \
      "SELECT * FROM people WHERE age > 10")
check "shell: an insert reports its two documents and a commit" \
  jq -e -s '.[0].mutated_documents == 2 and (.[0].commit_id | type) == "number"' <<<"$out"
check "shell: a select prints its rows as JSON" \
  jq -e -s '.[1].items == [{"_id": "ada", "age": 36}] and .[1].commit_id == null' <<<"$out"

out=$(printf -- '-- a comment\n\nUPDATE people SET age = 37 WHERE _id = %s;\nSELECT age FROM people ORDER BY age\n' "'ada'" |
      "$shell" -d "$dir/shell")
check "shell: statements from standard input, comments and blank lines skipped" \
  jq -e -s 'length == 2 and .[1].items == [{"age": 7}, {"age": 37}]' <<<"$out"

set +e
"$shell" -d "$dir/shell" "SELEC nothing" >/dev/null 2>"$dir/err"
status=$?
set -e
check "shell: a failed statement exits with status 1" test "$status" -eq 1
# The library's own log lines share standard error; the failure is the line that is JSON.
check "shell: the failure is JSON on standard error" jq -e '.error | startswith("<zql>")' < <(grep '^{' "$dir/err")

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
