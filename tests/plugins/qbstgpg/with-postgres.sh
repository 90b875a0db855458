#!/usr/bin/env bash
# Runs a test program beside a throwaway PostgreSQL cluster of its own:
# made with initdb below WORKDIR, on a free loopback port with a socket
# folder of its own, as the postgres user when run as root. The cluster is
# stopped and removed however the program ends. A cluster that cannot be
# made or started fails the run.
#
#   with-postgres.sh WORKDIR PROGRAM [ARGS...]
#
# The program finds the cluster through QB_TEST_PG_PORT (TCP on 127.0.0.1,
# user qbtest with the password QB_TEST_PG_PASSWORD, its database qbtest),
# QB_TEST_PG_ADMIN (a libpq address of the superuser through the socket) and
# QB_TEST_PG_RESTART (a command that restarts the server).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: with-postgres.sh WORKDIR PROGRAM [ARGS...]" >&2; exit 2; }
work=$1
shift

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "with-postgres.sh: no PostgreSQL server is installed (scripts/deps.sh installs it)" >&2
  exit 1
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
as=()
if [ "$(id -u)" -eq 0 ]; then
  # The server refuses to run as root. The postgres user keeps the right to
  # pass through and read folders it could not otherwise reach (a checkout
  # under a private folder, a container whose root folder is private), also
  # in its own access() checks; it gains no right to write. Where it still
  # cannot reach the build folder, the cluster goes to the system's
  # temporary folder instead.
  as=(setpriv --reuid=postgres --regid=postgres --init-groups --inh-caps=+dac_read_search
      --ambient-caps=+dac_read_search --securebits=+no_setuid_fixup --)
  "${as[@]}" test -x "$work" || work=${TMPDIR:-/tmp}
fi
dir=$(mktemp -d "$work/pg.XXXXXX")
[ ${#as[@]} -eq 0 ] || chown postgres: "$dir"
chmod 0700 "$dir"

cleanup() {
  "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" stop -m immediate -w >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
# A watchdog outside this process group stops the cluster when this script
# is killed outright (a test time-out), which runs no trap.
setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done
  '"${as[*]}"' "$2/pg_ctl" -D "$3/data" stop -m immediate -w >/dev/null 2>&1
  rm -rf "$3"' watchdog "$$" "$bindir" "$dir" </dev/null >/dev/null 2>&1 &

password="qb-test-$RANDOM$RANDOM"
"${as[@]}" sh -c "umask 077; printf '%s\n' 'qb-admin-$RANDOM' > '$dir/pwfile'"
if ! "${as[@]}" "$bindir/initdb" -D "$dir/data" -U qbadmin -E UTF8 --no-locale --auth-local=trust \
      --auth-host=scram-sha-256 --pwfile="$dir/pwfile" >"$dir/initdb.log" 2>&1; then
  cat "$dir/initdb.log" >&2
  echo "with-postgres.sh: initdb failed" >&2
  exit 1
fi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"${as[@]}" mkdir -p "$dir/socket"
options="-p $port -k $dir/socket -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=100"
if ! "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$options" start >/dev/null; then
  cat "$dir/server.log" >&2 || true
  echo "with-postgres.sh: the PostgreSQL server did not start" >&2
  exit 1
fi
"${as[@]}" "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/socket" -p "$port" -U qbadmin -d postgres \
  -c "CREATE ROLE qbtest LOGIN CREATEDB PASSWORD '$password'" -c "CREATE DATABASE qbtest OWNER qbtest" >/dev/null

cat >"$dir/restart.sh" <<RESTART
#!/bin/sh
exec ${as[*]} "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -m immediate -o "$options" restart >/dev/null
RESTART
chmod 0755 "$dir/restart.sh"

export QB_TEST_PG_PORT=$port QB_TEST_PG_PASSWORD=$password
export QB_TEST_PG_ADMIN="postgresql://qbadmin@/postgres?host=$dir/socket&port=$port"
export QB_TEST_PG_RESTART="$dir/restart.sh"
status=0
"$@" || status=$?
exit $status
