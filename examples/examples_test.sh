#!/usr/bin/env bash
# The example hosts as a user runs them: the quick start twice on one directory (the second run
# finds the first one's data), then the shell with statements as arguments and on standard input,
# on the directories other hosts made (the quick start's, a sync peer's, several applications'
# under one root) and on an encrypted store with its passphrase given each way, and refusing a path
# that holds no instance; a sync peer restarted on its directory and given lines that fail; its
# attachments in a plain and an encrypted store; two sync peers over a WebSocket on loopback and
# two --lan peers on a LAN of network namespaces; a sync peer's settings from the environment.
set -euo pipefail
quickstart=$1
shell=$2
sync_peer=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
# A disk that stalls makes the library warn of a slow fsync on standard error, which is the machine's
# news, not the host's: a check of what a host itself says there reads the rest.
own_lines() {  # own_lines FILE
  grep -v 'slow fsync detected' "$1" || true
}
check() {  # check DESCRIPTION COMMAND...
  if ! "${@:2}" >/dev/null; then
    echo "check failed: $1" >&2
    failures=$((failures + 1))
  fi
}

for run in 1 2; do
  out=$("$quickstart" "$dir/demo" 2>"$dir/err")
  check "quick start run $run: first result has the two blue cars" grep -q "^live query: 2 blue car(s)$" <<<"$out"
  check "quick start run $run: the insert arrives as a change" grep -q "^live query: 3 blue car(s)$" <<<"$out"
  check "quick start run $run: closes" grep -q "^closed the instance$" <<<"$out"
  check "quick start run $run: nothing on standard error" test -z "$(own_lines "$dir/err")"
done
# The library's lines are in the instance's rotating log file all the same (plain text while it is
# the live one), both runs' start-up lines; --verbose prints them on standard error too.
check "quick start: the instance's log file holds both runs' start-up lines" \
  test "$(cat "$dir"/demo/zelto-*/zelto_logs/*.log | grep -c "starting Zelto")" -eq 2
"$quickstart" --verbose "$dir/demo" >/dev/null 2>"$dir/err"
check "quick start --verbose: the library's start-up line on standard error" grep -q "starting Zelto" "$dir/err"

# The shell opens instances that exist: a path that holds none is refused, and left as it was, unless
# --create asks for a new one; the quick start's directory ./zelto-demo is made without asking.
mkdir "$dir/empty"
while IFS='|' read -r description path opts; do
  set +e
  # shellcheck disable=SC2086  # the options are words
  "$shell" -d "$path" $opts "SELECT COUNT(*) AS n FROM people" >"$dir/out" 2>"$dir/err"
  status=$?
  set -e
  check "shell, $description: a usage error saying there is no instance there" \
    test "$status" -eq 2 -a "$(grep -c "^no instance at $path" "$dir/err")" -eq 1 -a ! -s "$dir/out"
done <<EOF
a path that does not exist|$dir/typo-dir|
an empty directory|$dir/empty|
an application that has no instance there|$dir/empty|--app-id no.example
EOF
check "shell: the mistyped path is not made" test ! -e "$dir/typo-dir"
check "shell: nothing is made in the empty directory" test -z "$(ls -A "$dir/empty")"
mkdir "$dir/cwd"
check "shell: the quick start's directory is made without --create" \
  jq -e '.items == [{"n": 0}]' < <(cd "$dir/cwd" && "$shell" "SELECT COUNT(*) AS n FROM people" 2>/dev/null)
check "shell: ... under the library's name of the quick start's application" \
  test -f "$dir/cwd/zelto-demo/zelto-00000000-0000-0000-0000-000000000000/__zelto_version.txt"

out=$("$shell" -d "$dir/shell" --create "INSERT INTO people DOCUMENTS ({'_id': 'ada', 'age': 36}), ({'_id': 'bo', 'age': 7})" \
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
check "shell: the failure is the one line on standard error, as JSON" \
  jq -e -s 'length == 1 and (.[0].error | startswith("<zql>"))' < <(own_lines "$dir/err")

check "shell: the quick start's directory opens without options" \
  jq -e '.items == [{"n": 4}]' < <("$shell" -d "$dir/demo" "SELECT COUNT(*) AS n FROM cars" 2>/dev/null)

# A sync peer's directory, named relative to where the peer runs, as a user types it: the shell
# reads the lines the peer wrote, with the peer's options and without any.
(umask 077 && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/app.key" 2>/dev/null)
mkdir "$dir/peers"
(cd "$dir/peers" && printf 'first line\nsecond line\n' |
  "$sync_peer" a A --app-id lines.example --key-file "$dir/app.key" >"$dir/peer.out" 2>"$dir/peer.err")
check "sync peer: closes at the end of its input" grep -q '^closed$' "$dir/peer.out"
for opts in "" "--app-id lines.example --key-file $dir/app.key"; do
  # shellcheck disable=SC2086  # the options are words
  out=$("$shell" -d "$dir/peers/a" $opts "SELECT _id, text FROM lines ORDER BY _id" 2>/dev/null)
  check "shell ${opts:-without options}: reads the sync peer's rows" \
    jq -e '.items == [{"_id": "A-1", "text": "first line"}, {"_id": "A-2", "text": "second line"}]' <<<"$out"
done
check "shell: opens the peer's own directory and makes none inside it" \
  test -z "$(find "$dir/peers" -mindepth 2 -maxdepth 2 \( -name 'zelto-*' -o -name a \))"

# The peer restarted on its directory: its new lines are numbered on from the documents the store holds
# instead of writing over A-1, and lines that fail (a mistyped statement, a file that does not exist, a
# directory) are said on standard error and passed over.
set +e
(cd "$dir/peers" && printf 'third line\n!exec SELEC typo\n!attach %s\n!attach %s\nfourth line\n' "$dir/missing" "$dir" |
  "$sync_peer" a A --app-id lines.example --key-file "$dir/app.key" >"$dir/peer.out" 2>"$dir/peer.err")
status=$?
set -e
check "sync peer: a mistyped statement is said on standard error" grep -q '^SELEC typo failed: ' "$dir/peer.err"
check "sync peer: a missing file that cannot be attached is said" grep -q "^attaching $dir/missing failed: " "$dir/peer.err"
check "sync peer: a directory that cannot be attached is said" grep -q "^attaching $dir failed: " "$dir/peer.err"
check "sync peer: closes at the end of its input after failed lines" grep -q '^closed$' "$dir/peer.out"
check "sync peer: exits with status 1 once lines failed" test "$status" -eq 1
check "sync peer restarted: goes on after the failed lines; its earlier documents stand, the new one follows" \
  jq -e '.items == [{"_id": "A-1", "text": "first line"}, {"_id": "A-2", "text": "second line"},
                    {"_id": "A-3", "text": "third line"}, {"_id": "A-4", "text": "fourth line"}]' \
  < <("$shell" -d "$dir/peers/a" "SELECT _id, text FROM lines ORDER BY _id" 2>/dev/null)

# An attachment a peer makes of its own file completes at once; a plain store names the file that holds
# it, an encrypted one holds none in the clear and says how much it read back of it.
printf 'the attached content\n' >"$dir/attached.txt"
printf 'passphrase of the attaching peer\n' >"$dir/att.pass"
for store in plain encrypted; do
  mkdir "$dir/att-$store"
  mkfifo "$dir/att-$store/in"
  opts=()
  [ "$store" = encrypted ] && opts=(--passphrase-file "$dir/att.pass")
  (cd "$dir/att-$store" && "$sync_peer" p P --app-id att.example "${opts[@]}" <in >out 2>err) &
  peer_p=$!
  exec 6>"$dir/att-$store/in"
  echo "!attach $dir/attached.txt" >&6
  for _ in $(seq 600); do  # at most a minute
    if grep -q '^attachment .* complete ' "$dir/att-$store/out"; then break; fi
    sleep 0.1
  done
  exec 6>&-
  wait "$peer_p" || true
  complete=$(grep -m1 '^attachment .* complete ' "$dir/att-$store/out" || true)
  if [ "$store" = plain ]; then
    check "sync peer, plain store: the completed attachment's path holds the file" \
      cmp -s "$dir/attached.txt" "${complete#* complete }"
  else
    check "sync peer, encrypted store: the completed attachment is said to be kept encrypted, all of it read back" \
      grep -qx 'attachment [A-Za-z0-9_-]* complete (kept encrypted: 21 bytes read through zelto_get_complete_attachment_data)' \
      <<<"$complete"
  fi
done

# A root holding the default directories of applications ("zelto-<app id>"): with one there, the
# shell finds it; with two, it asks which one.
"$shell" -d "$dir/apps" --create --app-id one.example "INSERT INTO notes DOCUMENTS ({'_id': 'x', 'app': 'one'})" >/dev/null 2>&1
check "shell: the one application's directory is found without options" \
  jq -e '.items == [{"app": "one"}]' < <("$shell" -d "$dir/apps" "SELECT app FROM notes" 2>/dev/null)
"$shell" -d "$dir/apps" --create --app-id two.example "INSERT INTO notes DOCUMENTS ({'_id': 'x', 'app': 'two'})" >/dev/null 2>&1
set +e
"$shell" -d "$dir/apps" "SELECT app FROM notes" >/dev/null 2>"$dir/err"
status=$?
set -e
check "shell: two applications' directories and no app id is a usage error naming --app-id" \
  test "$status" -eq 2 -a "$(grep -c -- --app-id "$dir/err")" -eq 1
check "shell: --app-id picks that application's directory" \
  jq -e '.items == [{"app": "two"}]' < <("$shell" -d "$dir/apps" --app-id two.example "SELECT app FROM notes" 2>/dev/null)
"$shell" -d "$dir/apps" --create --app-id "Three: the app!" "INSERT INTO notes DOCUMENTS ({'_id': 'x', 'app': 'three'})" \
  >/dev/null 2>&1
check "shell: --app-id finds the directory the library named after an id with other characters" \
  jq -e '.items == [{"app": "three"}]' < <("$shell" -d "$dir/apps" --app-id "Three: the app!" "SELECT app FROM notes" 2>/dev/null)

# An encrypted store, its passphrase from a file, from standard input's first line, or typed on a
# terminal. Everything the shell prints is kept to show that the passphrase is in none of it.
secret='correct horse'
printf '%s\n' "$secret" >"$dir/pass"
printf 'wrong horse\n' >"$dir/wrong"
"$shell" -d "$dir/secret" --create --passphrase-file "$dir/pass" "INSERT INTO people DOCUMENTS ({'_id': 'cy', 'age': 51})" \
  >"$dir/printed" 2>&1
while IFS='|' read -r want description opts input; do
  set +e
  # shellcheck disable=SC2086  # the options are words
  out=$(printf '%b' "$input" | "$shell" -d "$dir/secret" $opts 2>"$dir/err")
  status=$?
  set -e
  if [ "$want" = row ]; then
    check "shell, encrypted store, $description: reads the row" jq -e '.items == [{"age": 51}]' <<<"$out"
  else
    check "shell, encrypted store, $description: exits with status $want" test "$status" -eq "$want"
  fi
  cat "$dir/err" >>"$dir/printed"
  printf '%s\n' "$out" >>"$dir/printed"
done <<EOF
1|no passphrase||SELECT age FROM people\n
1|a wrong passphrase file|--passphrase-file $dir/wrong|SELECT age FROM people\n
row|the passphrase file|--passphrase-file $dir/pass|SELECT age FROM people\n
row|the passphrase as standard input's first line|--passphrase|$secret\nSELECT age FROM people\n
2|an empty first line|--passphrase|\nSELECT age FROM people\n
2|no input at all|--passphrase|
2|a file and standard input at once|--passphrase --passphrase-file $dir/pass|
EOF
# On a pseudo-terminal (python3's): the prompt comes first, and what is typed then is not echoed.
python3 - "$shell" "$dir/secret" "$secret" >"$dir/tty" <<'PY'
import os, pty, sys
shell, directory, secret = sys.argv[1:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(shell, [shell, "-d", directory, "--passphrase", "SELECT age FROM people"])
seen = b""
while b"passphrase: " not in seen:
    chunk = os.read(fd, 4096)
    if not chunk:
        break
    seen += chunk
os.write(fd, secret.encode() + b"\n")
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:  # the other end of the terminal is closed
        break
    if not chunk:
        break
    seen += chunk
os.waitpid(pid, 0)
sys.stdout.write(seen.decode(errors="replace").replace("\r", ""))
PY
check "shell, encrypted store, typed on a terminal: prompts, then reads the row" \
  jq -e '.items == [{"age": 51}]' < <(sed -n '/passphrase: /,$p' "$dir/tty" | grep '^{"items"')
cat "$dir/tty" >>"$dir/printed"
check "shell: the passphrase is in nothing printed, the terminal's echo included" \
  test "$(grep -cF "$secret" "$dir/printed")" -eq 0

# Two sync peers over a WebSocket on loopback: A serves sync WebSockets on its HTTP listener, B
# connects to A's URL; each inserts a line and prints the other's once it arrives. Both run in the
# offline playground, whose login a WebSocket carries.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$dir/ws"
mkfifo "$dir/ws/a.in" "$dir/ws/b.in"
(cd "$dir/ws" && "$sync_peer" a A --app-id ws.example --http-listen "$port" <a.in >a.out 2>a.err) &
peer_a=$!
(cd "$dir/ws" && "$sync_peer" b B --app-id ws.example --websocket "ws://127.0.0.1:$port" <b.in >b.out 2>b.err) &
peer_b=$!
exec 3>"$dir/ws/a.in" 4>"$dir/ws/b.in"
echo "line of A" >&3
echo "line of B" >&4
for _ in $(seq 600); do  # at most a minute
  if grep -q '"text":"line of B"' "$dir/ws/a.out" && grep -q '"text":"line of A"' "$dir/ws/b.out"; then break; fi
  sleep 0.1
done
health=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "http://127.0.0.1:$port/healthz" || true)
exec 3>&- 4>&-
wait "$peer_a" "$peer_b" || true
check "sync peer over a WebSocket: A's listener serves no health route, as the README says" test "$health" = 404
check "sync peer over a WebSocket: A serves its HTTP listener" grep -q "^http listening on 127.0.0.1:$port$" "$dir/ws/a.out"
check "sync peer over a WebSocket: A prints B's line" grep -q '"_id":"B-1","from":"B","text":"line of B"' "$dir/ws/a.out"
check "sync peer over a WebSocket: B prints A's line" grep -q '"_id":"A-1","from":"A","text":"line of A"' "$dir/ws/b.out"
check "sync peer over a WebSocket: both close at the end of their input" \
  test "$(cat "$dir/ws/a.out" "$dir/ws/b.out" | grep -c '^closed$')" -eq 2
set +e
"$sync_peer" "$dir/ws/c" C --http-listen 127.0.0.1: </dev/null >/dev/null 2>"$dir/err"
status=$?
set -e
check "sync peer: --http-listen without a port is a usage error" test "$status" -eq 2

# Two --lan peers on a small LAN of their own, as scripts/demo-sync --lan makes it: a pair of network
# namespaces joined by a veth link, made with unshare (no root; nothing reaches the machine's network).
# Each sees the other under the name it was given, its device name.
lan_pair='
set -euo pipefail
peer=$1 work=$2
ip link set lo up
ip link add lan0 type veth peer name lan1
unshare -n sleep 600 &
holder=$!
trap "kill $holder 2>/dev/null || true" EXIT
for _ in $(seq 100); do
  [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.01
done
ip link set lan1 netns "$holder"
ip addr add 10.79.0.1/24 dev lan0
ip link set lan0 up
nsenter -t "$holder" -n --preserve-credentials sh -c "ip link set lo up; ip addr add 10.79.0.2/24 dev lan1; ip link set lan1 up"
mkfifo "$work/a.in" "$work/b.in"
"$peer" "$work/a" A --key-file "$work/app.key" --lan <"$work/a.in" >"$work/a.out" 2>"$work/a.err" &
peer_a=$!
nsenter -t "$holder" -n --preserve-credentials \
  "$peer" "$work/b" B --key-file "$work/app.key" --lan <"$work/b.in" >"$work/b.out" 2>"$work/b.err" &
peer_b=$!
exec 3>"$work/a.in" 4>"$work/b.in"
for _ in $(seq 600); do  # at most a minute
  if grep -q "^peer seen: " "$work/a.out" && grep -q "^peer seen: " "$work/b.out"; then break; fi
  sleep 0.1
done
exec 3>&- 4>&-
wait "$peer_a" "$peer_b" || true
'
if unshare -rn true 2>/dev/null; then
  mkdir "$dir/lan"
  cp "$dir/app.key" "$dir/lan/app.key"
  unshare -rn bash -c "$lan_pair" lan "$sync_peer" "$dir/lan" || true
  check "sync peer --lan: A sees B under its name" grep -q '^peer seen: B (pk' "$dir/lan/a.out"
  check "sync peer --lan: B sees A under its name" grep -q '^peer seen: A (pk' "$dir/lan/b.out"
else
  echo "skipped the --lan peers: no network namespace can be made here" >&2
fi

# Settings from the environment as the README gives them: a text parameter's value as it stands
# (the debug socket's path, the metrics listener's loopback address), the library's own variables
# passed over in silence, and a value that cannot be used said without --verbose, on standard error
# and in the instance's log file, naming its variable; the clean exit logs no error.
mkdir "$dir/env"
mkfifo "$dir/env/in"
metrics_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$dir/env" && ZELTO_DEBUG_SOCKET=./e.sock ZELTO_METRICS_EXPORTER_PROMETHEUS_ENABLED=true \
   ZELTO_METRICS_EXPORTER_PROMETHEUS_HTTP_LISTENER_ADDR="127.0.0.1:$metrics_port" ZELTO_LOG_FILE="$dir/env/plain.log" \
   ZELTO_BLE_SIM_MTU=20 ZELTO_KRON_WORKER_THREADS=2 ZELTO_TOMBSTONE_TTL_HOURS=abc ZELTO_NOT_A_PARAMETER=1 \
   "$sync_peer" e E --app-id env.example <in >out 2>err) &
peer_e=$!
exec 5>"$dir/env/in"
for _ in $(seq 600); do  # at most a minute
  if grep -q '^sync started' "$dir/env/out"; then break; fi
  sleep 0.1
done
answer=$(echo "SELECT * FROM system:dual" | timeout 10 socat - UNIX-CONNECT:"$dir/env/e.sock" || true)
metrics=$(curl -s --max-time 10 "http://127.0.0.1:$metrics_port/metrics" || true)
# system:peers as the README reads it on the debug socket, asked again and again until ten answers came
# after the peer's presence stored its own document (its presence then knows it twice over).
: >"$dir/env/peers"
after=0
for _ in $(seq 300); do  # at most a minute
  ask() { echo "$1" | timeout 10 socat - UNIX-CONNECT:"$dir/env/e.sock" || true; }
  ask "SELECT peerKey FROM system:peers" >>"$dir/env/peers"
  if jq -e '.[0].n >= 1' >/dev/null 2>&1 < <(ask "SELECT COUNT(*) AS n FROM __presence"); then
    after=$((after + 1))
    [ "$after" -ge 10 ] && break
  fi
  sleep 0.2
done
exec 5>&-
wait "$peer_e" || true
check "sync peer, environment: the debug socket named without quotes answers" grep -q '"dummy":"X"' <<<"$answer"
check "sync peer, debug socket: system:peers lists the lone peer once, also once its own document is stored" \
  jq -e -s 'length >= 10 and all(length == 1) and ([.[][].peerKey] | unique | length) == 1' "$dir/env/peers"
check "sync peer, environment: the metrics listen on the loopback address given without quotes" \
  grep -q '^# TYPE ' <<<"$metrics"
unusable="ERROR .*The Zelto system parameter environment variable ZELTO_TOMBSTONE_TTL_HOURS is set, but it could not be parsed as a JSON value, so it is being ignored! tombstone_ttl_hours takes a whole number of hours"
check "sync peer, environment: a value that cannot be used is on standard error without --verbose" \
  grep -q "$unusable" "$dir/env/err"
check "sync peer, environment: an unknown name is warned about" \
  grep -q "WARN .*environment variable not_a_parameter is set, but it is not a known system parameter" "$dir/env/err"
check "sync peer, environment: the library's own variables draw no warning" \
  test "$(grep -c -e log_file -e ble_sim -e kron_worker "$dir/env/err")" -eq 0
check "sync peer, environment: ZELTO_LOG_FILE's file takes the warnings too" grep -q "ZELTO_TOMBSTONE_TTL_HOURS" "$dir/env/plain.log"
check "sync peer, environment: the value that cannot be used is in the instance's log file" \
  grep -q "ZELTO_TOMBSTONE_TTL_HOURS is set, but it could not be parsed" "$dir"/env/e/zelto_logs/*.log
check "sync peer, environment: the clean exit logs no error (no more than the setting's)" \
  test "$(grep -a ERROR "$dir"/env/e/zelto_logs/*.log | grep -c -v ZELTO_TOMBSTONE_TTL_HOURS)" -eq 0
check "sync peer, environment: closes" grep -q '^closed$' "$dir/env/out"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
