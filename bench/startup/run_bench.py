#!/usr/bin/env python3
"""Start-up benchmark, run inside xvfb-run and dbus-run-session (see CMakeLists).

Cold start to first paint of the wallet window against the same kind of web view
showing a blank local page, median of 5 each, and the wallet process's resident
memory once idle.

    run_bench.py <quorlane> <blank_view> <paint_probe.so>
"""
import os, statistics, subprocess, sys, tempfile, time

RUNS = 5


def first_paint(cmd, home, extra_env=None, keep=False):
    out = os.path.join(home, "paint.txt")
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), GSETTINGS_BACKEND="keyfile",
               NO_AT_BRIDGE="1", LD_PRELOAD=probe, QUORLANE_BENCH_PAINT_OUT=out)
    if keep:
        env["QUORLANE_BENCH_KEEP"] = "1"
    env.update(extra_env or {})
    start = time.time()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = start + 60
    while not (os.path.exists(out) and os.path.getsize(out) > 0):
        if time.time() > deadline or p.poll() is not None:
            p.kill()
            raise SystemExit("no first paint from " + cmd[0])
        time.sleep(0.005)
    painted = float(open(out).read())
    return painted - start, p


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


wallet, blank, probe = sys.argv[1:4]
subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
time.sleep(0.5)
results = {}
for name, cmd in (("wallet", [wallet]), ("blank page", [blank])):
    times = []
    for _ in range(RUNS):
        with tempfile.TemporaryDirectory() as home:
            t, p = first_paint(cmd, home)
            p.wait(timeout=30)
            times.append(t)
    results[name] = statistics.median(times)
    print(f"{name}: cold start to first paint, median of {RUNS}: {results[name] * 1000:.0f} ms "
          f"(runs: {', '.join(f'{x * 1000:.0f}' for x in times)})")
print(f"ratio wallet / blank page: {results['wallet'] / results['blank page']:.2f}")

with tempfile.TemporaryDirectory() as home:
    _, p = first_paint([wallet], home, keep=True)
    time.sleep(3)
    own = rss_kib(p.pid)
    children = subprocess.run(["pgrep", "-P", str(p.pid)], capture_output=True, text=True).stdout.split()
    total = own + sum(rss_kib(int(c)) for c in children if os.path.exists(f"/proc/{c}"))
    print(f"wallet resident memory when idle: {own / 1024:.1f} MiB "
          f"({total / 1024:.1f} MiB with its {len(children)} child processes)")
    p.terminate()
    p.wait(timeout=30)
