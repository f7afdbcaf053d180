#!/usr/bin/env bash
# Serves a demo database root with ORVS in the console (orvs -d), in the
# foreground; Ctrl-C stops it.
#
#   scripts/demo.sh [path/to/orvs]
#
# The demo lives in ./demo (DEMO_DIR): the database root demo/db (created when
# missing; record files created there stay between runs), the configuration
# demo/orv.ini (written on every run) and the logs demo/orvs.log and
# demo/orvs_err.log. The port is 41022 (ORVS_PORT); clients use
# 127.0.0.1 and that port. The page cache (maxcachebuffers, in KB) holds the
# demo's files: 64 MB, or twice what demo/db holds when that is more
# (DEMO_CACHE_KB sets it).
set -euo pipefail

orvs="${1:-build/release/Apps/orvs/orvs}"
demo="${DEMO_DIR:-demo}"
port="${ORVS_PORT:-41022}"

if [ ! -x "$orvs" ]; then
  echo "demo: $orvs is not built (run make build)" >&2
  exit 1
fi
mkdir -p "$demo/db"
demo="$(cd "$demo" && pwd)"
db_kb="$(du -sk "$demo/db" | cut -f1)"
cache_kb=$(( db_kb * 2 > 65536 ? db_kb * 2 : 65536 ))
cache_kb="${DEMO_CACHE_KB:-$cache_kb}"

cat > "$demo/orv.ini" <<INI
[server]
databasepath=$demo/db
port=$port
logfile=$demo/orvs.log
errorlogfile=$demo/orvs_err.log
maxcachebuffers=$cache_kb
INI

echo "demo: database root $demo/db, port $port, cache ${cache_kb} KB, logs in $demo (Ctrl-C stops the server)"
ORV_CONFIG="$demo/orv.ini" exec "$orvs" -d
