#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Whole-process CPU time of the `vetrin` tool with two lists of 1,000,000 hash texts.

usage: vetrin_cli.py BUILD_URLSAFETY_DIR WORK_DIR [RUNS]

Copies the tool and libvetrin.so into WORK_DIR (the lists go in WORK_DIR/gsb), then measures,
each as the median over RUNS runs of user + system CPU time of the process (wait4):
  - `vetrin --help` (the baseline: starting the tool, nothing loaded),
  - `vetrin check URL` (loading both lists and checking one URL),
  - `vetrin check` reading 200,000 URLs of 35 lookup expressions each from a pipe.
It also checks that a reader that waits for each answer before writing the next URL gets them.
Prints one JSON object on the last line.
"""
import json
import os
import random
import select
import shutil
import statistics
import subprocess
import sys
import threading
import time

LIST_SIZE = 1000000
URLS = 200000


def write_list(path, name, seed):
    rng = random.Random(seed)
    texts = set()
    while len(texts) < LIST_SIZE:
        texts.add("%032x" % rng.getrandbits(128))
    with open(path, "w") as out:
        out.write("22 serialization::archive 4 0 0 1 7 %d %s 0 0 %d 0" % (len(name), name, LIST_SIZE))
        out.write("".join(" 32 " + t for t in sorted(texts)))


def miss_url(i):
    # 5 host forms x 7 path forms (the URL itself, with and without its query, 4 prefixes and
    # "/"): 35 lookup expressions, none of them on a random list.
    return "http://www%d.a.example.b.c.d/1/2/3/4/index.html?session=%d" % (i, i * 7)


def run(argv, stdin_path=None, pipe=False):
    """Runs argv; returns (CPU seconds, stdout bytes)."""
    if pipe:
        # `cat` feeds the tool through a pipe, as a host process would.
        feeder = subprocess.Popen(["cat", stdin_path], stdout=subprocess.PIPE)
        proc = subprocess.Popen(argv, stdin=feeder.stdout, stdout=subprocess.PIPE)
        feeder.stdout.close()
    else:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    chunks = []
    reader = threading.Thread(target=lambda: chunks.append(proc.stdout.read()))
    reader.start()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    reader.join()
    if pipe:
        feeder.wait()
    return usage.ru_utime + usage.ru_stime, chunks[0]


def median_run(argv, runs, **kwargs):
    results = [run(argv, **kwargs) for _ in range(runs)]
    return statistics.median(r[0] for r in results), results[-1][1]


def answers_line_by_line(tool, count=200):
    """A reader that writes one URL and waits for its answer before the next."""
    proc = subprocess.Popen([tool, "check"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    out = proc.stdout.fileno()
    pending = b""
    first = worst = 0.0
    try:
        for i in range(count):
            url = miss_url(i).encode()
            proc.stdin.write(url + b"\n")
            proc.stdin.flush()
            start = time.monotonic()
            while b"\n" not in pending:
                ready, _, _ = select.select([out], [], [], 30)
                if not ready:
                    return False, first, worst
                pending += os.read(out, 65536)
            waited = time.monotonic() - start
            if i == 0:
                first = waited  # includes loading the lists
            else:
                worst = max(worst, waited)
            line, pending = pending.split(b"\n", 1)
            if line != b"clean\t" + url:
                return False, first, worst
    finally:
        proc.stdin.close()
        proc.wait()
    return True, first, worst


def make_files(work):
    write_list(work + "/gsb/black.dat", "goog-black-hash", 1)
    write_list(work + "/gsb/malware.dat", "goog-malware-hash", 2)
    with open(work + "/urls.txt", "w") as out:
        out.write("".join(miss_url(i) + "\n" for i in range(URLS)))


def main():
    if sys.argv[1] == "--make-files":
        return make_files(sys.argv[2])
    build, work = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work + "/gsb")
    for name in ("vetrin", "libvetrin.so"):
        shutil.copy2(os.path.join(build, name), work)
    tool = work + "/vetrin"
    urls_path = work + "/urls.txt"
    subprocess.run([sys.executable, __file__, "--make-files", work], check=True)

    hashes = subprocess.run([tool, "hashes", miss_url(0)], capture_output=True, check=True)
    if hashes.stdout.count(b"\n") != 35:
        sys.exit("the benchmark URL does not have 35 lookup expressions")

    start_cpu, _ = median_run([tool, "--help"], runs)
    load_cpu, load_out = median_run([tool, "check", miss_url(0)], runs)
    if load_out != b"clean\t" + miss_url(0).encode() + b"\n":
        sys.exit("unexpected answer: %r" % load_out)
    pipe_cpu, pipe_out = median_run([tool, "check"], max(3, runs // 2), stdin_path=urls_path,
                                       pipe=True)
    if pipe_out.count(b"\n") != URLS or b"listed" in pipe_out:
        sys.exit("unexpected answers from the pipe run")
    line_by_line, first_wait, worst_wait = answers_line_by_line(tool)

    result = {
        "start_cpu_ms": start_cpu * 1e3,
        "load_check_cpu_ms": load_cpu * 1e3,
        "pipe_cpu_s": pipe_cpu,
        "pipe_us_per_url": pipe_cpu / URLS * 1e6,
        "pipe_us_per_url_after_load": (pipe_cpu - load_cpu) / URLS * 1e6,
        "line_by_line_answers": line_by_line,
        "line_by_line_first_wait_ms": first_wait * 1e3,
        "line_by_line_worst_wait_ms": worst_wait * 1e3,
    }
    print("vetrin tool, whole process (CPU = user + system, median of %d runs):" % runs)
    print("  start alone (vetrin --help, the baseline)       %8.1f ms" % result["start_cpu_ms"])
    print("  load both lists, check one URL                  %8.1f ms" % result["load_check_cpu_ms"])
    print("  check 200,000 URLs from a pipe                  %8.2f s = %.2f us per URL "
          "(%.2f us after the load)" % (pipe_cpu, result["pipe_us_per_url"],
                                         result["pipe_us_per_url_after_load"]))
    print("  answers to a reader waiting for each line       %s (first, with the load: %.0f ms; "
          "slowest after it: %.1f ms)" % ("all seen" if line_by_line else "STUCK",
                                          result["line_by_line_first_wait_ms"],
                                          result["line_by_line_worst_wait_ms"]))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
