#!/usr/bin/env bash
# A throwaway single-node Ceph cluster with an S3 gateway on 127.0.0.1, for
# the tests and benchmarks of the S3 backend. Everything it makes (the
# configuration, the monitor's and the OSD's data, logs, pid files, admin
# sockets) lives below DIR; nothing needs root, systemd or a block device.
#
#   ceph-cluster.sh start DIR [--watch PID] [--store memstore|bluestore]
#       One monitor, one OSD and one gateway ("a", beast frontend) on free
#       ports, and an S3 user with a random access key and secret. Writes
#       DIR/env once the gateway answers a signed request:
#         CEPH_S3_ENDPOINT=127.0.0.1:PORT
#         CEPH_S3_ACCESS_KEY=...
#         CEPH_S3_SECRET_KEY=...
#       With --watch, a watchdog stops the cluster as soon as process PID is
#       gone, however it ended. memstore (the default) keeps the objects in
#       the OSD's memory and starts in a few seconds; bluestore keeps them in
#       a sparse file (DIR/osd/0/block) and suits long benchmarks, whose
#       volume would grow memstore without bound. PELMAR_CEPH_STORE sets the
#       default; PELMAR_CEPH_MEMSTORE_BYTES (4 GiB) and
#       PELMAR_CEPH_BLUESTORE_BYTES (32 GiB) cap their sizes. With memstore
#       the gateway answers about 3 s after the start.
#   ceph-cluster.sh stop DIR [--kill]
#       Stops every gateway, the OSD and the monitor, in that order (a
#       gateway whose cluster is already gone ignores SIGTERM for minutes).
#       With --kill they get SIGKILL at once, in the same order: for a
#       cluster whose objects are thrown away, since each daemon takes a
#       second or two to end on SIGTERM.
#   ceph-cluster.sh start-gateway DIR [NAME]
#       Starts gateway NAME (default "a") and waits until it answers. A new
#       name gets a free port of its own, written to DIR/gw-NAME.port; a
#       gateway started again keeps its port.
#   ceph-cluster.sh stop-gateway DIR [NAME]
#       Stops gateway NAME (default "a"); the cluster and its objects stay.
#
# Daemons are stopped by their pid files: SIGTERM, then SIGKILL after
# PELMAR_CEPH_STOP_TIMEOUT seconds (default 10).
set -euo pipefail
kill_at_once=""

self=$(readlink -f "$0")
die() { echo "ceph-cluster: $*" >&2; exit 1; }
# Notes the time of each step in DIR/log/steps.log, to see where a slow
# start or stop spends it.
step() { [ ! -d "$dir/log" ] || echo "$(date +%T.%3N) $*" >>"$dir/log/steps.log"; }

need_binaries() {
  local b missing=()
  for b in ceph-mon ceph-osd radosgw radosgw-admin ceph monmaptool curl; do
    command -v "$b" >/dev/null 2>&1 || missing+=("$b")
  done
  [ ${#missing[@]} -eq 0 ] ||
    die "missing programs: ${missing[*]} (scripts/deps.sh installs ceph-mon ceph-osd radosgw ceph-common)"
}

# A port on 127.0.0.1 that nothing listens on at the moment.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Random letters and digits: random_text COUNT CHARSET
random_text() {
  local out
  out=$(LC_ALL=C tr -dc "$2" </dev/urandom | head -c "$1") || true
  printf '%s' "$out"
}

ceph_() { ceph -c "$dir/ceph.conf" --connect-timeout 10 "$@"; }

# Whether process $1 runs: a daemon that ended stays a zombie until the
# system's init gets round to reaping it, which can take seconds here.
alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Waits until process $1 (a pid) is gone: SIGTERM, then SIGKILL after the
# timeout. Returns at once for an empty or stale pid.
stop_pid() {
  local pid=$1 what=$2 i limit
  [ -n "$pid" ] && alive "$pid" || return 0
  step "stop $what"
  if [ -z "$kill_at_once" ]; then
    kill -TERM "$pid" 2>/dev/null || return 0
    limit=$(( ${PELMAR_CEPH_STOP_TIMEOUT:-10} * 20 ))
    for ((i = 0; i < limit; i++)); do
      alive "$pid" || return 0
      sleep 0.05
    done
    echo "ceph-cluster: $what ($pid) did not end on SIGTERM; killing it" >&2
  fi
  kill -KILL "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    alive "$pid" || return 0
    sleep 0.05
  done
}

stop_pidfile() {
  local file=$1
  [ -f "$file" ] || return 0
  stop_pid "$(cat "$file" 2>/dev/null || true)" "$(basename "$file" .pid)"
  rm -f "$file"
}

# Sends a signed GET of / to 127.0.0.1:$1 and prints the HTTP status (000
# when nothing answers). The credentials go to curl on its standard input,
# not in its arguments.
probe() {
  local key secret
  key=$(sed -n 's/^CEPH_S3_ACCESS_KEY=//p' "$dir/credentials")
  secret=$(sed -n 's/^CEPH_S3_SECRET_KEY=//p' "$dir/credentials")
  printf 'user = "%s:%s"\n' "$key" "$secret" |
    curl -K - -s -o /dev/null -w '%{http_code}' --max-time 2 --aws-sigv4 "aws:amz:us-east-1:s3" \
      -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
      "http://127.0.0.1:$1/" 2>/dev/null || true
}

gateway_port() {
  local name=$1
  if [ ! -f "$dir/gw-$name.port" ]; then
    free_port >"$dir/gw-$name.port"
  fi
  cat "$dir/gw-$name.port"
}

start_gateway() {
  local name=$1 attempt
  # A port picked as free may be taken by someone else before the gateway
  # binds it; a new gateway then tries another one.
  for attempt in 1 2 3; do
    local fresh=""
    [ -f "$dir/gw-$name.port" ] || fresh=1
    if start_gateway_once "$name"; then return 0; fi
    [ -n "$fresh" ] || break
    rm -f "$dir/gw-$name.port"
  done
  die "gateway $name on 127.0.0.1:$(cat "$dir/gw-$name.port" 2>/dev/null) does not answer a signed GET; log:
$(tail -n 20 "$dir/log/client.rgw.$name.log" 2>/dev/null)"
}

# Starts gateway $1 on its port; false when it does not answer.
start_gateway_once() {
  local name=$1 port i code=000
  port=$(gateway_port "$name")
  local pidfile="$dir/run/client.rgw.$name.pid"
  if [ -f "$pidfile" ] && alive "$(cat "$pidfile")"; then
    die "gateway $name is already running"
  fi
  radosgw -c "$dir/ceph.conf" -n "client.rgw.$name" --rgw-frontends "beast endpoint=127.0.0.1:$port" \
    >>"$dir/log/client.rgw.$name.out" 2>&1 </dev/null ||
    die "radosgw $name did not start: $(tail -n 20 "$dir/log/client.rgw.$name.log" 2>/dev/null)"
  for ((i = 0; i < 600; i++)); do
    code=$(probe "$port")
    [ "$code" = 200 ] && return 0
    if [ -f "$pidfile" ] && ! alive "$(cat "$pidfile")"; then break; fi
    sleep 0.05
  done
  echo "ceph-cluster: gateway $name on 127.0.0.1:$port: last status $code" >&2
  stop_pidfile "$pidfile"
  return 1
}

stop_gateway() {
  stop_pidfile "$dir/run/client.rgw.$1.pid"
}

stop_all() {
  local f
  step stop
  for f in "$dir"/run/client.rgw.*.pid; do
    [ -e "$f" ] && stop_pidfile "$f"
  done
  for f in "$dir"/run/osd.*.pid; do
    [ -e "$f" ] && stop_pidfile "$f"
  done
  stop_pidfile "$dir/run/mon.a.pid"
  # The watchdog last, unless it is the one stopping the cluster.
  if [ -f "$dir/run/watchdog.pid" ]; then
    local w
    w=$(cat "$dir/run/watchdog.pid")
    rm -f "$dir/run/watchdog.pid"
    if [ "$w" != "${PELMAR_CEPH_WATCHDOG:-}" ]; then kill -TERM -- "-$w" 2>/dev/null || true; fi
  fi
  rm -f "$dir/env"
  step stopped
}

start_cluster() {
  local watch="" store=${PELMAR_CEPH_STORE:-memstore}
  while [ $# -gt 0 ]; do
    case $1 in
      --watch) watch=$2; shift 2 ;;
      --store) store=$2; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  case $store in memstore|bluestore) ;; *) die "unknown store $store" ;; esac
  need_binaries
  [ ! -e "$dir/ceph.conf" ] || die "$dir already holds a cluster"
  mkdir -p "$dir"/{run,log,crash,mon,osd/0}

  # The watchdog first, so that a caller killed while we start leaves
  # nothing behind. setsid puts it in a group of its own, which stop ends.
  echo $$ >"$dir/run/start.pid"
  if [ -n "$watch" ]; then
    setsid "$self" watch "$dir" "$watch" </dev/null >>"$dir/log/watchdog.log" 2>&1 &
    echo $! >"$dir/run/watchdog.pid"
  fi
  # A failed start leaves no daemons.
  trap 'stop_all' EXIT

  local fsid mon_port osd_uuid key secret
  fsid=$(cat /proc/sys/kernel/random/uuid)
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  mon_port=$(free_port)
  local store_conf
  if [ "$store" = memstore ]; then
    # memstore writes its contents to disk only on a slow shutdown (osd
    # fast shutdown = false); the OSD is never restarted here, so the
    # default fast one is kept and stopping is quick.
    store_conf="osd objectstore = memstore
memstore device bytes = ${PELMAR_CEPH_MEMSTORE_BYTES:-4294967296}"
  else
    store_conf="osd objectstore = bluestore
bluestore block create = true
bluestore block size = ${PELMAR_CEPH_BLUESTORE_BYTES:-34359738368}
bluestore fsck on mount = false"
  fi
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
ms mon client mode = crc
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon data avail crit = 0
mon warn on pool no redundancy = false
paxos propose interval = 0.05
run dir = $dir/run
admin socket = $dir/run/\$name.asok
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
crash dir = $dir/crash
mon data = $dir/mon/\$name
osd data = $dir/osd/\$id
mon cluster log file = $dir/log/cluster.log
$store_conf
EOF

  step monitor
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
  ceph-mon -c "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" >>"$dir/log/mon.a.out" 2>&1 ||
    die "ceph-mon --mkfs failed: $(tail -n 20 "$dir/log/mon.a.out")"
  # The OSD's store is made while the monitor starts: --mkfs needs only the
  # configuration and the OSD's uuid.
  ceph-osd -c "$dir/ceph.conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$dir/log/osd.0.out" 2>&1 &
  local mkfs=$!
  ceph-mon -c "$dir/ceph.conf" -i a >>"$dir/log/mon.a.out" 2>&1 ||
    die "ceph-mon did not start: $(tail -n 20 "$dir/log/mon.a.log" 2>/dev/null)"
  step osd
  local id
  id=$(ceph_ osd new "$osd_uuid" 2>>"$dir/log/ceph-cli.log") || die "ceph osd new failed: $(tail -n 5 "$dir/log/ceph-cli.log")"
  [ "$id" = 0 ] || die "unexpected OSD id $id"
  wait "$mkfs" || die "ceph-osd --mkfs failed: $(tail -n 20 "$dir/log/osd.0.out")"
  ceph-osd -c "$dir/ceph.conf" -i 0 >>"$dir/log/osd.0.out" 2>&1 ||
    die "ceph-osd did not start: $(tail -n 20 "$dir/log/osd.0.log" 2>/dev/null)"
  # No wait for the OSD to be up: making the user waits for its pools to
  # become writable, which needs the OSD anyway.

  step user
  key=$(random_text 20 'A-Z0-9')
  secret=$(random_text 40 'A-Za-z0-9')
  timeout 120 radosgw-admin -c "$dir/ceph.conf" -n client.rgw.a user create --uid=pelmar-test --display-name=pelmar-test \
    --access-key="$key" --secret-key="$secret" >>"$dir/log/radosgw-admin.out" 2>&1 ||
    die "radosgw-admin user create failed: $(tail -n 20 "$dir/log/radosgw-admin.out")"
  (umask 077 && printf 'CEPH_S3_ACCESS_KEY=%s\nCEPH_S3_SECRET_KEY=%s\n' "$key" "$secret" >"$dir/credentials")

  step gateway
  start_gateway a
  local port
  port=$(cat "$dir/gw-a.port")
  (umask 077 && printf 'CEPH_S3_ENDPOINT=127.0.0.1:%s\n' "$port" >"$dir/env.tmp" &&
    cat "$dir/credentials" >>"$dir/env.tmp" && mv "$dir/env.tmp" "$dir/env")
  trap - EXIT
  rm -f "$dir/run/start.pid"
  step started
}

[ $# -ge 2 ] || die "usage: ceph-cluster.sh start|stop|start-gateway|stop-gateway DIR [...]"
cmd=$1
dir=$(readlink -f "$2")
shift 2
case $cmd in
  start) start_cluster "$@" ;;
  stop) [ "${1:-}" != --kill ] || kill_at_once=1; stop_all ;;
  start-gateway) need_binaries; start_gateway "${1:-a}" ;;
  watch)
    # The watchdog: waits for process $1 to end, then stops the cluster.
    while alive "$1"; do sleep 0.2; done
    PELMAR_CEPH_WATCHDOG=$$
    kill_at_once=1
    step "watched process $1 is gone"
    # A start still under way is ended first (with the programs it runs),
    # and the daemons it launched get a moment to write their pid files.
    starter=$(cat "$dir/run/start.pid" 2>/dev/null || true)
    if [ -n "$starter" ] && alive "$starter"; then
      children=$(ps -o pid= --ppid "$starter" | grep -vw "$$" || true)
      kill -KILL "$starter" $children 2>/dev/null || true
      sleep 1
    fi
    stop_all
    ;;
  stop-gateway) stop_gateway "${1:-a}" ;;
  *) die "unknown command $cmd" ;;
esac
