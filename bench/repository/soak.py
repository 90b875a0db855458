#!/usr/bin/env python3
"""Soak of the file store behind a provider: nothing acknowledged is lost.

Writers send `set` lines to `qbrepo -SELFREMOTE batch --json -` (each writer a
batch of its own, through the provider that the first one starts), and count a
write as acknowledged when its answer says exit 0. Meanwhile other programs
open and close the store (`sqlite3 ... SELECT count(*)`), the documented backup
runs (`sqlite3 -cmd ".timeout 10000" ... .backup`), and the provider is killed (SIGKILL) every
KILL_MIN..KILL_MAX seconds; a writer whose batch ends starts a new one, which
starts a new provider. After every kill `PRAGMA integrity_check` must say ok.
At the end every acknowledged write must be in the store.

Usage: soak.py BINDIR WORKDIR [WRITES] [WRITERS] [KILL_MIN] [KILL_MAX]
Prints the counts and exits 1 when a write was lost or a check failed.
"""
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time


def main():
    if len(sys.argv) < 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) > 1 else 2
    bindir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    goal = int(sys.argv[3]) if len(sys.argv) > 3 else 50000
    writers = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    kill_min = float(sys.argv[5]) if len(sys.argv) > 5 else 1.0
    kill_max = float(sys.argv[6]) if len(sys.argv) > 6 else 4.0

    os.makedirs(work, exist_ok=True)
    store = os.path.join(work, "storage.db")
    for leftover in (store, store + "-wal", store + "-shm", os.path.join(work, "backup.db")):
        if os.path.exists(leftover):
            os.remove(leftover)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    registry = os.path.join(work, "registry")
    os.makedirs(registry, exist_ok=True)
    with open(os.path.join(registry, "HKEY_CURRENT_USER.reg"), "w", newline="") as f:
        f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                "[HKEY_CURRENT_USER\\Software\\Kelvara a.s.\\Repository\\Server]\r\n"
                f'"Port"="{port}"\r\n')
    env = dict(os.environ, QUORB_STORAGE=store, QUORB_REGISTRY_DIR=registry,
               HOME=os.path.join(work, "home"), XDG_RUNTIME_DIR=os.path.join(work, "run"),
               XDG_STATE_HOME=os.path.join(work, "state"))
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)

    lock = threading.Lock()
    acked = []  # (key, name) of every acknowledged write
    stop = threading.Event()
    counts = {"kills": 0, "checks_failed": 0, "backups": 0, "backups_failed": 0, "reads": 0,
              "batches": 0, "refused": 0}

    # Every outside program waits for a moment's lock as the documented
    # backup does (SQLite holds one while it recovers a killed program's log).
    def sqlite(*args, timeout=60):
        return subprocess.run(["sqlite3", "-cmd", ".timeout 10000", store, *args], capture_output=True, text=True,
                              timeout=timeout)

    def writer(index):
        key = f"\\Soak\\W{index}"
        seq = 0
        while not stop.is_set():
            with lock:
                counts["batches"] += 1
            batch = subprocess.Popen([os.path.join(bindir, "qbrepo"), "-SELFREMOTE", "batch", "--json", "-"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=env, cwd=work)
            try:
                while not stop.is_set():
                    name = f"N{seq}"
                    seq += 1
                    batch.stdin.write(f"set --type int 0 {key} {name} {seq}\n")
                    batch.stdin.flush()
                    line = batch.stdout.readline()
                    if not line:
                        break
                    if json.loads(line).get("exit") == 0:
                        with lock:
                            acked.append((f"W{index}", name))
                            if len(acked) >= goal:
                                stop.set()
                    else:
                        with lock:
                            counts["refused"] += 1
                        break
            except (BrokenPipeError, ValueError):
                pass
            finally:
                try:
                    batch.stdin.close()
                except BrokenPipeError:
                    pass
                batch.kill()
                batch.wait()

    def reader():
        while not stop.is_set():
            sqlite("SELECT count(*) FROM qb_values")
            with lock:
                counts["reads"] += 1
            time.sleep(0.05)

    def backup():
        target = os.path.join(work, "backup.db")
        while not stop.is_set():
            done = sqlite(f".backup '{target}'")
            check = subprocess.run(["sqlite3", target, "PRAGMA integrity_check"], capture_output=True, text=True)
            with lock:
                counts["backups"] += 1
                if done.returncode != 0 or check.stdout.strip() != "ok":
                    counts["backups_failed"] += 1
                    print("backup:", done.returncode, done.stderr.strip(), check.stdout.strip()[:200])
            time.sleep(0.5)

    def killer():
        while not stop.wait(random.uniform(kill_min, kill_max)):
            found = subprocess.run(["pgrep", "-f", "^" + os.path.join(bindir, "qbprovider")],
                                   capture_output=True, text=True).stdout.split()
            for pid in found:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if found:
                time.sleep(0.2)
                check = sqlite("PRAGMA integrity_check")
                with lock:
                    counts["kills"] += 1
                    if check.stdout.strip() != "ok":
                        counts["checks_failed"] += 1
                        print("integrity_check after a kill:", check.stdout.strip(), check.stderr.strip())

    started = time.time()
    threads = [threading.Thread(target=writer, args=(i,)) for i in range(writers)]
    threads += [threading.Thread(target=reader), threading.Thread(target=backup), threading.Thread(target=killer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - started
    subprocess.run(["pkill", "-9", "-f", "^" + os.path.join(bindir, "qbprovider")])
    time.sleep(0.2)

    rows = sqlite("SELECT k.name || '/' || v.name FROM qb_values v JOIN qb_keys k ON k.id = v.key").stdout.split()
    stored = set(rows)
    lost = [f"{k}/{n}" for k, n in acked if f"{k}/{n}" not in stored]
    final = sqlite("PRAGMA integrity_check").stdout.strip()
    print(f"acknowledged writes: {len(acked)}; lost: {len(lost)}; provider kills: {counts['kills']}; "
          f"integrity_check failed after a kill: {counts['checks_failed']}; final integrity_check: {final}")
    print(f"backups: {counts['backups']} ({counts['backups_failed']} failed or unsound); outside reads: "
          f"{counts['reads']}; batches started: {counts['batches']}; writes refused: {counts['refused']}; "
          f"{elapsed:.0f} s; load: {os.getloadavg()}")
    if lost:
        print("first lost:", lost[:10])
    return 1 if lost or counts["checks_failed"] or counts["backups_failed"] or final != "ok" else 0


if __name__ == "__main__":
    sys.exit(main())
