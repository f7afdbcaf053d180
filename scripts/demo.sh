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
# 127.0.0.1 and that port.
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

cat > "$demo/orv.ini" <<INI
[server]
databasepath=$demo/db
port=$port
logfile=$demo/orvs.log
errorlogfile=$demo/orvs_err.log
INI

echo "demo: database root $demo/db, port $port, logs in $demo (Ctrl-C stops the server)"
ORV_CONFIG="$demo/orv.ini" exec "$orvs" -d
