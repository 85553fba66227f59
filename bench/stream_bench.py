#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end figures of `tolvane --ask` against a local event-stream server.

  stream_bench.py throughput [--events N]   tolvane vs curl -sN on the same stream:
                                            wall and CPU time of both, and their ratio,
                                            first with one event (start-up alone)
  stream_bench.py latency [--events N]      time from the server's send to tolvane's
                                            output, p50 and p99

The built binary is taken from $TOLVANE (default: build/app/tolvane). Prints figures and
never fails on a slow machine.
"""
import argparse
import json
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HEAD = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        b"Cache-Control: no-cache\r\nConnection: close\r\n\r\n")


class Server:
    """Answers every request on 127.0.0.1 with `make_body(conn)` (close-delimited)."""

    def __init__(self, send):
        self.send = send
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            conn, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                conn.close()
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            body += conn.recv(65536)
        try:
            conn.sendall(HEAD)
            self.send(conn)
        except OSError:
            pass
        conn.shutdown(socket.SHUT_WR)
        conn.close()


def tolvane_binary():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("TOLVANE", os.path.join(here, "..", "build", "app", "tolvane"))


def config_env(port):
    home = tempfile.mkdtemp(prefix="tolvane-bench-")
    path = os.path.join(home, "config.json")
    with open(path, "w") as f:
        json.dump({"serverURL": f"http://127.0.0.1:{port}", "token": "bench"}, f)
    env = dict(os.environ, HOME=home, VORNIK_CONFIG_PATH=path)
    return env


def run_measured(argv, env):
    """Wall and CPU (user+sys) seconds of one run, output discarded."""
    start = time.perf_counter()
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(argv, env=env, stdout=null, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed: {proc.stderr.read().decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime


def answer(events):
    body = bytearray(b"event: route\ndata: {\"route\":\"bench\",\"source\":\"local\"}\n\nevent: delta\n")
    for i in range(events):
        body += b'data: {"t":"word%d "}\n\n' % (i % 1000)
    body += b'event: done\ndata: {"ms":1,"route":"bench"}\n\n'
    return bytes(body)


def compare(events, repeat):
    """Best wall and CPU time of curl and tolvane on the same answer of `events` deltas."""
    body = answer(events)
    server = Server(lambda conn: conn.sendall(body))
    env = config_env(server.port)
    url = f"http://127.0.0.1:{server.port}/v1/ask"
    tolvane = [tolvane_binary(), "--ask", "bench"]
    curl = ["curl", "-sN", "-X", "POST", "-H", "Content-Type: application/json",
            "-H", "Accept: text/event-stream", "-H", "Authorization: Bearer bench",
            "--data", '{"text":"bench","app":"selftest","device":"mac"}', url]
    results = {"tolvane": [], "curl": []}
    for _ in range(repeat):
        for name, argv in (("curl", curl), ("tolvane", tolvane)):
            results[name].append(run_measured(argv, env))
    best = {}
    for name in ("curl", "tolvane"):
        best[name] = (min(w for w, _ in results[name]), min(c for _, c in results[name]),
                      statistics.median(w for w, _ in results[name]))
    return len(body), best


def throughput(args):
    # Start-up alone (one event), then the whole answer.
    for events in (1, args.events):
        size, best = compare(events, args.repeat)
        print(f"{events} delta events, {size / 1e6:.1f} MB, best of {args.repeat} runs")
        for name in ("curl", "tolvane"):
            wall, cpu, median = best[name]
            print(f"  {name:8s} wall {wall * 1000:8.1f} ms   cpu {cpu * 1000:8.1f} ms   "
                  f"(median wall {median * 1000:.1f} ms)")
        goal = "   (goal: wall <= 1.3 x)" if events == args.events else ""
        print(f"  ratio    wall {best['tolvane'][0] / best['curl'][0]:8.2f} x   "
              f"cpu {best['tolvane'][1] / max(best['curl'][1], 1e-9):8.2f} x{goal}")


def stamping_server(events, gap_ms, port_out):
    """Runs in a process of its own, so that the reader's timestamps never wait for the
    sender's interpreter lock (which added milliseconds to the measured tail)."""
    def send(conn):
        for _ in range(events):
            stamp = time.monotonic_ns()
            conn.sendall(b'event: delta\ndata: {"t":"%d\\n"}\n\n' % stamp)
            time.sleep(gap_ms / 1000.0)
    server = Server(send)
    port_out.send(server.port)
    threading.Event().wait()


def latency(args):
    # CLOCK_MONOTONIC is shared by all processes, so stamps compare across them.
    receive, send_port = multiprocessing.Pipe(duplex=False)
    sender = multiprocessing.Process(target=stamping_server, args=(args.events, args.gap_ms, send_port),
                                     daemon=True)
    sender.start()
    env = config_env(receive.recv())
    proc = subprocess.Popen([tolvane_binary(), "--ask", "bench"], env=env,
                            stdout=subprocess.PIPE, bufsize=0)
    delays = []
    pending = b""
    while True:
        chunk = proc.stdout.read(65536)
        if not chunk:
            break
        now = time.monotonic_ns()
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            if line.strip().isdigit():
                delays.append((now - int(line)) / 1e6)
    proc.wait()
    sender.terminate()
    delays.sort()
    if not delays:
        sys.exit("no events came through")
    p = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
    print(f"{len(delays)} events, one every {args.gap_ms} ms: added latency "
          f"p50 {p(0.50):.3f} ms   p99 {p(0.99):.3f} ms   max {delays[-1]:.3f} ms   (goal: p99 < 2 ms)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    t = sub.add_parser("throughput")
    t.add_argument("--events", type=int, default=200000)
    t.add_argument("--repeat", type=int, default=15)
    l = sub.add_parser("latency")
    l.add_argument("--events", type=int, default=2000)
    l.add_argument("--gap-ms", type=float, default=1.0)
    args = parser.parse_args()
    (throughput if args.mode == "throughput" else latency)(args)


if __name__ == "__main__":
    main()
