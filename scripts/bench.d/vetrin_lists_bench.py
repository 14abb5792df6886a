#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Figures of vetrin-lists, each against a baseline measured in the same run.

1. publish: a feed of 1,000,000 URLs into an empty repository, and the next version of it
   (3.5 % churn: 17,500 URLs dropped and 17,500 added), CPU time (user + system) of the
   process, median of 3; baseline `sort -u` of the same feed.
2. render: the list at version 49 with --history 48 (every version 3.5 % churn), CPU and wall
   time and bytes written, median of 3; baseline --history 0 (whole list only). Then 51 more
   rounds (100 in all), each a publish and `prune --keep 48`: the repository's size.
3. serving: nginx (Debian's, started as a normal process on 127.0.0.1) answers 200 `vetrin
   update` clients started at once, first whole lists (two lists of 10,000 URLs) and then, after
   a new version, their changes; every client's data files must equal those of one client run
   alone. Answers per second over the round's wall time; baseline the same 200 clients served by
   standins/list_service.py. Each client is bounded by a time-out. Then 200 threads fetch 10
   answers each (whole lists and changes, a connection per answer, bodies not parsed): the
   server's own rate, against the list service. An answer counts only when it arrived whole; a
   fetch that failed in any way (a reset connection included) is a failure in the figures.
Bytes on disk: the repository and the served folder.
"""
import argparse
import http.client
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

CLIENTS = 200
CLIENT_TIMEOUT = 120
BIG = 1_000_000
CHURN = 17_500  # URLs dropped and as many added per version: 3.5 % of the list changed
ROUNDS = 100  # publishes in all, the later ones each followed by a prune
HISTORY = 48
SMALL = 10_000
FETCHES_EACH = 10  # answers fetched by each of the CLIENTS threads, without parsing


def cpu_of(argv, **kwargs):
    """Runs argv; returns (CPU seconds of the child, wall seconds, stdout)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    result = subprocess.run(argv, check=True, stdout=subprocess.PIPE, **kwargs)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, wall, result.stdout.decode()


def url(i):
    return f"http://host{i % 90001}.example{i % 13}.com/path/{i}/page.html?id={i}\n"


def write_feed(path, first, count):
    with open(path, "w") as feed:
        feed.write("# benchmark feed\n")
        feed.writelines(url(i) for i in range(first, first + count))


def folder_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            if not os.path.islink(full):
                total += os.stat(full).st_size
    return total


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, process, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("the server ended before it listened")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the server did not listen")


def make_client(folder, args):
    os.makedirs(os.path.join(folder, "gsb"))
    for source, name in ((args.vetrin, "vetrin"), (args.library, "libvetrin.so")):
        source = os.path.realpath(source)  # libvetrin.so is a link to the versioned file
        target = os.path.join(folder, name)
        try:
            os.link(source, target)  # a hard link: the tool still finds its own folder
        except OSError:
            shutil.copy2(source, target)


def update_all(folders, env):
    """Starts `vetrin update` in every folder at once; returns the round's wall time."""
    start = time.monotonic()
    processes = [subprocess.Popen([os.path.join(f, "vetrin"), "update"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for f in folders]
    deadline = start + CLIENT_TIMEOUT
    for process in processes:
        try:
            process.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            for p in processes:
                p.kill()
            raise RuntimeError("a client did not finish within its time-out")
    return time.monotonic() - start


def fetch_all(port, key, requests_each):
    """CLIENTS threads, each fetching requests_each answers (whole lists and changes, by turns)
    on a connection of its own per request; returns (wall seconds, answers, bytes)."""
    targets = [f"/safebrowsing/update?client=api&apikey={key}&version={name}:1:{minor}"
               for name in ("goog-black-hash", "goog-malware-hash") for minor in (-1, 1)]
    failures, arrived, received = [], [], []
    lock = threading.Lock()

    def worker(index):
        for i in range(requests_each):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)
            try:
                connection.request("GET", targets[(index + i) % len(targets)])
                answer = connection.getresponse()
                body = answer.read()
                if answer.status == 200 and body.endswith(b"\n\n"):
                    with lock:
                        arrived.append(1)
                        received.append(len(body))
                else:
                    with lock:
                        failures.append(f"status {answer.status}")
            except Exception as error:  # a reset or refused connection is a failed answer
                with lock:
                    failures.append(type(error).__name__)
            finally:
                connection.close()

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(CLIENTS)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(CLIENT_TIMEOUT)
    wall = time.monotonic() - start
    hung = sum(1 for thread in threads if thread.is_alive())
    if hung:
        failures.append(f"{hung} threads still waiting")
    if failures:
        print(f"  {len(failures)} fetches failed: {sorted(set(failures))[:5]}")
    return wall, len(arrived), sum(received), len(failures)


def data_files(folder):
    result = []
    for name in ("black.dat", "malware.dat"):
        path = os.path.join(folder, "gsb", name)
        result.append(open(path, "rb").read() if os.path.exists(path) else None)
    return result


def serve_round_trip(args, work, label, start_server, env_base):
    """Two rounds of CLIENTS concurrent updates against the server that start_server starts
    (called with the round: 1 whole lists, 2 changes); returns the wall times and whether every
    client's files equal the reference client's."""
    clients = os.path.join(work, f"clients-{label}")
    shutil.rmtree(clients, ignore_errors=True)
    folders = [os.path.join(clients, f"c{i:03d}") for i in range(CLIENTS)]
    for folder in folders:
        make_client(folder, args)
    reference = os.path.join(clients, "reference")
    make_client(reference, args)
    walls, right = [], True
    for round_number in (1, 2):
        server, env = start_server(round_number)
        try:
            subprocess.run([os.path.join(reference, "vetrin"), "update"], env=env, check=True,
                           stdout=subprocess.DEVNULL, timeout=CLIENT_TIMEOUT)
            expected = data_files(reference)
            if None in expected:
                raise RuntimeError(f"{label}: the reference client got no lists")
            walls.append(update_all(folders, env))
            wrong = sum(1 for f in folders if data_files(f) != expected)
            if wrong:
                print(f"  {label}, round {round_number}: {wrong} clients' files differ")
                right = False
            if round_number == 2:
                port = int(env["VETRIN_SERVICE_HOST"].rsplit(":", 1)[1])
                walls.append(fetch_all(port, env["VETRIN_API_KEY"], FETCHES_EACH))
        finally:
            server.kill()
            server.wait()
    return walls, right


def main():
    parser = argparse.ArgumentParser()
    for name in ("--tool", "--vetrin", "--library", "--list-service", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    args = parser.parse_args()
    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    tool = args.tool

    # 1. publish
    feed = os.path.join(work, "feed.txt")
    write_feed(feed, 0, BIG)
    publish_cpu, sort_cpu = [], []
    for run in range(3):
        repo = os.path.join(work, f"repo-{run}")
        publish_cpu.append(cpu_of([tool, "publish", "--repo", repo, "--list", "goog-black-hash",
                                   "--urls", feed])[0])
        sort_cpu.append(cpu_of(["sort", "-u", "-o", os.path.join(work, "sorted"), feed],
                               env=dict(os.environ, LC_ALL="C"))[0])
    for run in (1, 2):
        shutil.rmtree(os.path.join(work, f"repo-{run}"))
    repo = os.path.join(work, "repo-0")
    next_cpu = []
    for version in range(1, HISTORY + 1):
        write_feed(feed, version * CHURN, BIG)
        cpu, _, out = cpu_of([tool, "publish", "--repo", repo, "--list", "goog-black-hash",
                              "--urls", feed])
        next_cpu.append(cpu)
    print("  " + out.strip())

    # 2. render
    www = os.path.join(work, "www")
    render, render_wall, whole_only, written = [], [], [], []
    for _ in range(3):
        cpu, wall, out = cpu_of([tool, "render", "--repo", repo, "--out", www,
                                 "--history", str(HISTORY)])
        render.append(cpu)
        render_wall.append(wall)
        written.append(folder_bytes(os.path.join(www, os.readlink(os.path.join(www, "current")))))
        whole_only.append(cpu_of([tool, "render", "--repo", repo, "--out",
                                  os.path.join(work, "www-whole"), "--history", "0"])[0])
    cpu, wall, out = cpu_of([tool, "render", "--repo", repo, "--out", www,
                             "--history", str(HISTORY)])
    print("  " + out.strip().replace("\n", "\n  "))
    print(f"  publish CPU {sorted(publish_cpu)}, sort -u {sorted(sort_cpu)}; render CPU "
          f"{sorted(render)}, wall {sorted(render_wall)}, history 0 {sorted(whole_only)}",
          flush=True)
    repo_bytes = folder_bytes(repo)
    served_bytes = folder_bytes(os.path.join(www, os.readlink(os.path.join(www, "current"))))
    whole_bytes = folder_bytes(os.path.join(work, "www-whole", os.readlink(
        os.path.join(work, "www-whole", "current"))))
    shutil.rmtree(work + "/www-whole")
    # The rounds up to 100, each publish followed by a prune that keeps the render's history.
    for version in range(HISTORY + 1, ROUNDS):
        write_feed(feed, version * CHURN, BIG)
        subprocess.run([tool, "publish", "--repo", repo, "--list", "goog-black-hash", "--urls",
                        feed], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([tool, "prune", "--repo", repo, "--keep", str(HISTORY)], check=True,
                       stdout=subprocess.DEVNULL)
    pruned_bytes = folder_bytes(repo)

    # 3. serving
    small = os.path.join(work, "small")
    small_www = os.path.join(small, "www")
    os.makedirs(small)
    key = "k" * 40
    with open(os.path.join(small, "keys"), "w") as keys:
        keys.write(key + "\n")
    env_base = dict(os.environ, VETRIN_API_KEY=key)

    def publish_small(round_number):
        shift = 0 if round_number == 1 else SMALL // 100
        for name, offset in (("goog-black-hash", 0), ("goog-malware-hash", 5_000_000)):
            path = os.path.join(small, name + ".txt")
            write_feed(path, offset + shift, SMALL)
            subprocess.run([tool, "publish", "--repo", os.path.join(small, "repo"), "--list",
                            name, "--urls", path], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([tool, "render", "--repo", os.path.join(small, "repo"), "--out",
                        small_www], check=True, stdout=subprocess.DEVNULL)

    nginx_dir = os.path.join(small, "nginx")
    os.makedirs(nginx_dir)

    def start_nginx(round_number):
        publish_small(round_number)
        port = free_port()
        config = subprocess.run([tool, "nginx-config", "--root", small_www, "--listen",
                                 f"127.0.0.1:{port}", "--keys", os.path.join(small, "keys"),
                                 "--standalone", nginx_dir],
                                check=True, stdout=subprocess.PIPE).stdout
        with open(os.path.join(nginx_dir, "nginx.conf"), "wb") as conf:
            conf.write(config)
        server = subprocess.Popen([args.nginx, "-p", nginx_dir + "/", "-e",
                                   os.path.join(nginx_dir, "error.log"), "-c",
                                   os.path.join(nginx_dir, "nginx.conf")])
        wait_port(port, server)
        return server, dict(env_base, VETRIN_SERVICE_HOST=f"127.0.0.1:{port}")

    nginx_walls, nginx_right = serve_round_trip(args, work, "nginx", start_nginx, env_base)

    def start_list_service(round_number):
        # The same versions as JSON, from the repository's own files.
        history = {}
        repo_small = os.path.join(small, "repo")
        for name in ("goog-black-hash", "goog-malware-hash"):
            versions = []
            with open(os.path.join(repo_small, name, "1.changes")) as changes:
                versions.append({"version": 1, "add": [l[1:].strip() for l in changes
                                                       if l.startswith("+")]})
            if round_number == 2:
                with open(os.path.join(repo_small, name, "2.changes")) as changes:
                    lines = changes.read().splitlines()[1:]
                versions.append({"version": 2,
                                 "add": [l[1:] for l in lines if l.startswith("+")],
                                 "remove": [l[1:] for l in lines if l.startswith("-")]})
            history[name] = versions
        lists = os.path.join(small, "lists.json")
        with open(lists, "w") as out:
            json.dump(history, out)
        port_file = os.path.join(small, "service.out")
        server = subprocess.Popen([sys.executable, "-u", args.list_service, "--port", "0",
                                   "--lists", lists], stdout=open(port_file, "w"))
        deadline = time.monotonic() + 60
        port = None
        while port is None and time.monotonic() < deadline:
            text = open(port_file).read()
            if text.startswith("PORT "):
                port = int(text.split()[1])
            else:
                time.sleep(0.05)
        if port is None:
            server.kill()
            raise RuntimeError("the list service did not start")
        return server, dict(env_base, VETRIN_SERVICE_HOST=f"127.0.0.1:{port}")

    # The small repository holds version 2 now; the baseline serves 1, then 1 and 2.
    service_walls, service_right = serve_round_trip(args, work, "list-service",
                                                    start_list_service, env_base)

    answers = 2 * CLIENTS
    publish = statistics.median(publish_cpu)
    rows = [
        ("publish 1,000,000 URLs (CPU, median of 3)",
         f"{publish:.2f} s (sort -u of the feed: {statistics.median(sort_cpu):.2f} s)",
         "<= 5 s", publish <= 5),
        ("publish the next version (3.5 % churn)",
         f"{statistics.median(next_cpu):.2f} s (median of {len(next_cpu)})", "", True),
        (f"render, history {HISTORY}, 3.5 % churn (CPU, median of 3)",
         f"{statistics.median(render):.2f} s, wall {statistics.median(render_wall):.2f} s "
         f"(history 0: {statistics.median(whole_only):.2f} s)",
         "<= 2 s", statistics.median(render) <= 2),
        ("render, bytes written",
         f"{statistics.median(written) / 1e6:.0f} MB ({statistics.median(written) / whole_bytes:.1f}"
         f" x the whole list's answer)", "", True),
        ("bytes on disk",
         f"repository {repo_bytes / 1e6:.0f} MB at {HISTORY + 1} versions, "
         f"{pruned_bytes / 1e6:.0f} MB after {ROUNDS} with prune --keep {HISTORY}; served "
         f"folder {served_bytes / 1e6:.0f} MB", "", True),
        (f"nginx, {CLIENTS} clients at once, whole lists",
         f"{answers / nginx_walls[0]:.0f} answers/s ({nginx_walls[0]:.2f} s; list service "
         f"{answers / service_walls[0]:.0f}/s)", "files right", nginx_right),
        (f"nginx, {CLIENTS} clients at once, changes",
         f"{answers / nginx_walls[1]:.0f} answers/s ({nginx_walls[1]:.2f} s; list service "
         f"{answers / service_walls[1]:.0f}/s)", "files right", nginx_right and service_right),
        (f"nginx, {CLIENTS} connections at once, fetch only",
         f"{nginx_walls[2][1] / nginx_walls[2][0]:.0f} answers/s, "
         f"{nginx_walls[2][2] / nginx_walls[2][0] / 1e6:.0f} MB/s, {nginx_walls[2][3]} failed "
         f"(list service {service_walls[2][1] / service_walls[2][0]:.0f}/s, "
         f"{service_walls[2][2] / service_walls[2][0] / 1e6:.0f} MB/s, "
         f"{service_walls[2][3]} failed)", "all arrive",
         # The server measured must answer every fetch; the baseline's failures are shown and
         # its rate counts only the answers that arrived.
         nginx_walls[2][3] == 0),
    ]
    print("\nvetrin-lists figures against their targets:")
    for what, figure, target, ok in rows:
        print(f"  {what:46} {figure:70} {target:11} {'met' if ok else 'MISSED'}")
    shutil.rmtree(work, ignore_errors=True)
    return 0 if all(ok for *_, ok in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
