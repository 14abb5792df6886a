#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Start-up time and memory of a PelmoStatistic visit, against curl as the baseline and, when
given, a previous build of the program.

For each side, in alternating rounds of the same run, against the web server stand-in on
loopback and a private Xvfb display:
  - the time from the process start to the counting page's request arriving at the server;
  - the peak memory of the whole process tree (PelmoStatistic with WebKit's web and network
    processes; curl alone), as the sum of resident set sizes and the sum of proportional set
    sizes (PSS counts shared pages once), sampled every 10 ms.
PelmoStatistic's rounds also give the peak's share of each process (program, web, network),
the run's length and exit code, whether every request of the page arrived (the page, its
script and image, both beacons), and whether any process of its tree outlived it.

usage: visit_bench.py PROGRAM SITE_FOLDER [ROUNDS] [PREVIOUS_PROGRAM]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "..", "..", "standins")


def process_parents():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except OSError:
            pass
    return parents


def tree_of(root):
    parents = process_parents()
    tree, changed = {root}, True
    while changed:
        changed = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                changed = True
    return tree


def memory_kib(pid):
    """(RSS, PSS) of one process in KiB, or None when it is gone."""
    try:
        rss = pss = 0
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
        return rss, pss
    except (OSError, ValueError):
        return None


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


class TreeSampler(threading.Thread):
    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.stop = threading.Event()
        self.peak_rss = self.peak_pss = self.peak_processes = 0
        self.peak_shares = {}  # process name: PSS in KiB at the tree's peak
        self.seen = set()

    def run(self):
        while not self.stop.is_set():
            tree = tree_of(self.root)
            self.seen |= tree
            rss = pss = 0
            shares = {}
            for pid in tree:
                sizes = memory_kib(pid)
                if sizes:
                    rss += sizes[0]
                    pss += sizes[1]
                    name = "program" if pid == self.root else process_name(pid)
                    shares[name] = shares.get(name, 0) + sizes[1]
            self.peak_rss = max(self.peak_rss, rss)
            if pss > self.peak_pss:
                self.peak_pss, self.peak_shares = pss, shares
            self.peak_processes = max(self.peak_processes, len(tree))
            self.stop.wait(0.01)


def wait_for_request(log_path, offset, target, started, timeout=30.0):
    """Seconds from start until a request line for target appears in the log after offset."""
    deadline = started + timeout
    while time.monotonic() < deadline:
        with open(log_path, "rb") as log:
            log.seek(offset)
            for line in log.read().decode("utf-8", "replace").splitlines():
                if line.startswith(f"GET {target} "):
                    return time.monotonic() - started
        time.sleep(0.001)
    return None


# The beginnings of the log lines of every request the sample counting page makes.
PAGE_REQUESTS = ["GET /tj.html ", "GET /counter.js ", "GET /logo.gif ", "GET /count.gif?via=image&",
                 "POST /count.gif?via=beacon&"]


def requests_since(log_path, offset):
    with open(log_path, "rb") as log:
        log.seek(offset)
        return log.read().decode("utf-8", "replace").splitlines()


def run_once(argv, environment, log_path, target):
    offset = os.path.getsize(log_path)
    started = time.monotonic()
    process = subprocess.Popen(argv, env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    sampler = TreeSampler(process.pid)
    sampler.start()
    to_request = wait_for_request(log_path, offset, target, started)
    exit_code = process.wait(timeout=60)
    run_seconds = time.monotonic() - started
    sampler.stop.set()
    sampler.join()
    time.sleep(1.0)
    logged = requests_since(log_path, offset)
    missing = [r for r in PAGE_REQUESTS if not any(line.startswith(r) for line in logged)]
    left = [pid for pid in sampler.seen if pid != process.pid and os.path.exists(f"/proc/{pid}")
            and memory_kib(pid) is not None]
    return {"to_request": to_request, "rss": sampler.peak_rss, "pss": sampler.peak_pss,
            "processes": sampler.peak_processes, "shares": sampler.peak_shares,
            "missing": missing, "exit_code": exit_code,
            "run_seconds": run_seconds, "left_running": len(left)}


def start_xvfb():
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    number = xvfb.stdout.readline().decode().strip()
    return xvfb, ":" + number


def start_server(site, log_path):
    server = subprocess.Popen([sys.executable, "-u", os.path.join(STANDINS, "webserver.py"),
                               "--port", "0", "--log", log_path, "--root", site],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    while True:
        line = server.stdout.readline().decode()
        if not line:
            raise SystemExit("the web server stand-in did not start")
        if line.startswith("PORT "):
            return server, int(line.split()[1])


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    program, site = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    previous = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] else None
    scratch = tempfile.mkdtemp(prefix="statistic-bench-")
    log_path = os.path.join(scratch, "requests.log")
    open(log_path, "w").close()
    xvfb, display = start_xvfb()
    server, port = start_server(site, log_path)
    base_url = f"http://127.0.0.1:{port}"
    home = os.path.join(scratch, "home")
    runtime = os.path.join(scratch, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    environment = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=runtime,
                       XDG_CACHE_HOME=os.path.join(home, ".cache"), PELMO_BASE_URL=base_url)
    for name in ("WAYLAND_DISPLAY", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        environment.pop(name, None)
    sides = {
        "curl (baseline)": ["curl", "-s", "-o", "/dev/null", base_url + "/tj.html"],
        "PelmoStatistic": [program, "install_mode"],
    }
    if previous:
        sides["previous build"] = [previous, "install_mode"]
    try:
        # One visit first, so that both sides find the system's caches (fonts) made.
        run_once(sides["PelmoStatistic"], environment, log_path, "/tj.html")
        results = {name: [] for name in sides}
        for round_number in range(1, rounds + 1):
            for name, argv in sides.items():
                result = run_once(argv, environment, log_path, "/tj.html")
                results[name].append(result)
                shown = (f"{result['to_request'] * 1000:7.1f} ms" if result["to_request"]
                         else "  no request")
                shares = ", ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(result["shares"].items()))
                print(f"round {round_number}: {name:16} start to page request {shown}, "
                      f"peak tree RSS {result['rss'] / 1024:6.1f} MiB, "
                      f"PSS {result['pss'] / 1024:6.1f} MiB, {result['processes']} processes, "
                      f"exit {result['exit_code']} after {result['run_seconds']:.2f} s"
                      + (f"\n{'':27}PSS at the peak (MiB): {shares}; "
                         f"requests missing: {result['missing'] or 'none'}"
                         if name != "curl (baseline)" else ""),
                      flush=True)
        print()
        for name, runs in results.items():
            times = [r["to_request"] for r in runs if r["to_request"] is not None]
            print(f"{name:16}: median start to page request "
                  f"{statistics.median(times) * 1000:7.1f} ms "
                  f"(min {min(times) * 1000:.1f}, max {max(times) * 1000:.1f}); "
                  f"median peak tree RSS {statistics.median(r['rss'] for r in runs) / 1024:.1f} MiB, "
                  f"PSS {statistics.median(r['pss'] for r in runs) / 1024:.1f} MiB")
        for name in ("PelmoStatistic", "previous build"):
            if name not in results:
                continue
            ours = results[name]
            print(f"{name} runs: exit codes {sorted({r['exit_code'] for r in ours})}, "
                  f"length {min(r['run_seconds'] for r in ours):.2f}-"
                  f"{max(r['run_seconds'] for r in ours):.2f} s, "
                  f"runs missing a page request: {sum(1 for r in ours if r['missing'])}, "
                  f"processes left running after exit: {sum(r['left_running'] for r in ours)}")
    finally:
        server.kill()
        xvfb.kill()
        server.wait()
        xvfb.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
