#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Whole-process CPU time of the `vetrin` tool with two lists of 1,000,000 hash texts.

usage: vetrin_cli.py BUILD_URLSAFETY_DIR WORK_DIR [RUNS [BASELINE_URLSAFETY_DIR]]

Copies the tool and libvetrin.so into WORK_DIR (the lists go in WORK_DIR/gsb), then measures,
each as the median over RUNS runs of user + system CPU time of the process (wait4):
  - `vetrin --help` (the baseline: starting the tool, nothing loaded),
  - `vetrin check URL` (loading both lists and checking one URL) with the lists' indexes, without
    them (the data files of another user, so no index is made: the first load after an upgrade
    on a shared system), and the load that makes them (the first one after an upgrade for the
    lists' owner),
  - `vetrin check` reading 200,000 URLs of 35 lookup expressions each from a pipe,
  - memory of two `vetrin check` processes with both lists loaded at once (after the 200,000
    URLs, so most pages of the lists have been read): each one's private dirty memory, and the
    resident and proportional (Pss) memory of the lists' mappings (/proc/PID/smaps).
With a baseline build, the same for its tool on the same data files, in the same run.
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


def indexes(work):
    return [work + "/gsb/black.idx", work + "/gsb/malware.idx"]


def remove_indexes(work):
    for path in indexes(work):
        if os.path.exists(path):
            os.unlink(path)


def set_list_owner(work, uid):
    for name in ("black.dat", "malware.dat"):
        os.chown(work + "/gsb/" + name, uid, -1)


def memory_of(pid):
    """(private dirty kB of the process, Rss kB and Pss kB of its mappings of the lists' indexes)"""
    private_dirty = 0
    with open("/proc/%d/smaps_rollup" % pid) as rollup:
        for line in rollup:
            if line.startswith("Private_Dirty:"):
                private_dirty = int(line.split()[1])
    rss = pss = 0
    in_list = False
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and ":" not in fields[0]:
                in_list = fields[-1].endswith(".idx")
            elif in_list and fields[0] == "Rss:":
                rss += int(fields[1])
            elif in_list and fields[0] == "Pss:":
                pss += int(fields[1])
    return private_dirty, rss, pss


def two_loaded_processes(tool, urls_path):
    """Memory of two check processes that both have the lists loaded and read."""
    feeders, procs = [], []
    try:
        for _ in range(2):
            # The feeder keeps the pipe open after the URLs, so the tool waits with its lists.
            feeder = subprocess.Popen(["sh", "-c", 'cat "$0"; exec sleep 600', urls_path],
                                      stdout=subprocess.PIPE)
            proc = subprocess.Popen([tool, "check"], stdin=feeder.stdout, stdout=subprocess.PIPE)
            feeder.stdout.close()
            feeders.append(feeder)
            procs.append(proc)
        for proc in procs:
            seen = 0
            while seen < URLS:
                chunk = os.read(proc.stdout.fileno(), 1 << 20)
                if not chunk:
                    sys.exit("a check process ended early")
                seen += chunk.count(b"\n")
        return [memory_of(proc.pid) for proc in procs]
    finally:
        for feeder in feeders:
            feeder.kill()
            feeder.wait()
        for proc in procs:
            proc.stdout.close()
            proc.wait()


def measure(build, work, runs, urls_path, shared_files=None):
    """The figures of one build's tool; its lists are made once and copied for the next."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work + "/gsb")
    for name in ("vetrin", "libvetrin.so"):
        shutil.copy2(os.path.join(build, name), work)
    tool = work + "/vetrin"
    for name in ("black.dat", "malware.dat"):
        shutil.copy2(os.path.join(shared_files, name), work + "/gsb/")
    url = miss_url(0)
    expected = b"clean\t" + url.encode() + b"\n"
    result = {}
    result["start_cpu_ms"] = median_run([tool, "--help"], runs)[0] * 1e3

    # Without an index, and unable to make one: the lists belong to another user (as root) or
    # their folder is read-only.
    remove_indexes(work)
    if os.geteuid() == 0:
        set_list_owner(work, 65534)
    else:
        os.chmod(work + "/gsb", 0o555)
    cpu, out = median_run([tool, "check", url], runs)
    if out != expected:
        sys.exit("unexpected answer: %r" % out)
    result["load_check_no_index_cpu_ms"] = cpu * 1e3
    if any(os.path.exists(path) for path in indexes(work)):
        sys.exit("an index was made where it should not be")
    if os.geteuid() == 0:
        set_list_owner(work, 0)
    else:
        os.chmod(work + "/gsb", 0o755)

    # The load that makes the indexes (a build without them makes none).
    made = []
    for _ in range(runs):
        remove_indexes(work)
        made.append(run([tool, "check", url])[0])
    result["load_check_making_index_cpu_ms"] = statistics.median(made) * 1e3
    result["has_index"] = all(os.path.exists(path) for path in indexes(work))

    cpu, out = median_run([tool, "check", url], runs)
    if out != expected:
        sys.exit("unexpected answer: %r" % out)
    result["load_check_cpu_ms"] = cpu * 1e3
    pipe_cpu, pipe_out = median_run([tool, "check"], max(3, runs // 2), stdin_path=urls_path,
                                    pipe=True)
    if pipe_out.count(b"\n") != URLS or b"listed" in pipe_out:
        sys.exit("unexpected answers from the pipe run")
    result["pipe_cpu_s"] = pipe_cpu
    result["pipe_us_per_url"] = pipe_cpu / URLS * 1e6
    result["pipe_us_per_url_after_load"] = (pipe_cpu - result["load_check_cpu_ms"] / 1e3) / URLS * 1e6
    result["two_processes"] = [
        {"private_dirty_kb": d, "lists_rss_kb": r, "lists_pss_kb": p}
        for d, r, p in two_loaded_processes(tool, urls_path)]
    return tool, result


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
    baseline_build = sys.argv[4] if len(sys.argv) > 4 else None
    shutil.rmtree(work, ignore_errors=True)
    files = work + "/files"
    os.makedirs(files + "/gsb")
    subprocess.run([sys.executable, __file__, "--make-files", files], check=True)
    urls_path = files + "/urls.txt"

    tool, result = measure(build, work + "/current", runs, urls_path, files + "/gsb")
    hashes = subprocess.run([tool, "hashes", miss_url(0)], capture_output=True, check=True)
    if hashes.stdout.count(b"\n") != 35:
        sys.exit("the benchmark URL does not have 35 lookup expressions")
    line_by_line, first_wait, worst_wait = answers_line_by_line(tool)
    result["line_by_line_answers"] = line_by_line
    result["line_by_line_first_wait_ms"] = first_wait * 1e3
    result["line_by_line_worst_wait_ms"] = worst_wait * 1e3
    if baseline_build:
        result["baseline"] = measure(baseline_build, work + "/baseline", runs, urls_path,
                                     files + "/gsb")[1]

    def show(name, figures):
        print("vetrin tool, %s, whole process (CPU = user + system, median of %d runs):"
              % (name, runs))
        print("  start alone (vetrin --help)                          %8.1f ms" % figures["start_cpu_ms"])
        print("  load both lists, check one URL, indexes present      %8.1f ms%s" % (
            figures["load_check_cpu_ms"], "" if figures["has_index"] else " (this build makes none)"))
        print("  the same without indexes, none made                  %8.1f ms" % figures["load_check_no_index_cpu_ms"])
        print("  the same, the load making the indexes                %8.1f ms" % figures["load_check_making_index_cpu_ms"])
        print("  check 200,000 URLs from a pipe                       %8.2f s = %.2f us per URL "
              "(%.2f us after the load)" % (figures["pipe_cpu_s"], figures["pipe_us_per_url"],
                                             figures["pipe_us_per_url_after_load"]))
        for i, memory in enumerate(figures["two_processes"]):
            print("  process %d of two loaded: private dirty %6.1f MB, lists' mappings Rss %5.1f MB, "
                  "Pss %5.1f MB" % (i + 1, memory["private_dirty_kb"] / 1024,
                                    memory["lists_rss_kb"] / 1024, memory["lists_pss_kb"] / 1024))

    show("this build", result)
    print("  answers to a reader waiting for each line            %s (first, with the load: %.0f ms; "
          "slowest after it: %.1f ms)" % ("all seen" if line_by_line else "STUCK",
                                          result["line_by_line_first_wait_ms"],
                                          result["line_by_line_worst_wait_ms"]))
    if baseline_build:
        show("the baseline build", result["baseline"])
    print(json.dumps(result))


if __name__ == "__main__":
    main()
