#!/usr/bin/env python3
"""Fault suite of the event outbox, with real peers on loopback.

Runs the gateway executable beside mosquitto (persistent, so a subscriber session survives a
broker restart), the fake core (devsim --protocol core: access-scan endpoint and the picture
upload API, which is the picture store with UPLOAD_STORAGE_DRIVER=core) and a counting
subscriber (mosquitto_sub with a persistent session). Each row streams events to the
gateway's ShenXing endpoint while a fault happens, ends the fault, waits for delivery and
compares: answered 200, reached the core, copies beyond the first, photos missing.

Usage, from the project's root after a build:
  bench/outbox_faults.py [--build build] [--seconds 30] [--events 300] [--kills 100] [ROW...]
Rows: broker-stop broker-stop-10 core-down-http broker-freeze broker-freeze-60 sigterm-broker-down
      kill-broker-down kill-photos-pending store-down damaged-file disk-full kill-loop
"""
import argparse, base64, json, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time
import urllib.request, urllib.error

TENANT = "3c9e5a71-2b4d-4e8f-9a01-b2c3d4e5f607"
GATEWAY = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b"
PHOTO = base64.b64encode(b"\xff\xd8\xff\xe0" + b"p" * 3000).decode()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Rig:
    """Broker, subscriber, fake core and the gateway in one temporary directory."""

    def __init__(self, build, work, mode="MQTT", env=None):
        self.build, self.work, self.mode, self.extra_env = build, work, mode, env or {}
        self.bport, self.cport, self.gport = free_port(), free_port(), free_port()
        self.procs = {}
        self.core_bodies = []  # access-scan bodies answered 200 by the running core
        self.old_core_bodies = []  # ... and by the cores stopped before it
        os.makedirs(f"{work}/gw", exist_ok=True)
        shutil.copy(f"{build}/norvane-gateway", f"{work}/gw/")
        with open(f"{work}/gw/config.json", "w") as f:
            json.dump({"IP_ADDRESS": "127.0.0.1", "GATEWAY_NAME": "Faults", "GATEWAY_ID": GATEWAY,
                       "TENANT_ID": TENANT, "DEVICES": []}, f)
        os.chmod(f"{work}/gw/config.json", 0o600)
        with open(f"{work}/m.conf", "w") as f:
            f.write(f"listener {self.bport} 127.0.0.1\nallow_anonymous true\npersistence true\n"
                    f"persistence_location {work}/\nmax_queued_messages 0\n")
        self.sub_out = open(f"{work}/sub.txt", "w")
        self.start_broker()
        self.procs["sub"] = subprocess.Popen(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.bport), "-t", "core/event/#", "-q", "1", "-c",
             "-i", "fault-core", "-F", "%p"], stdout=self.sub_out, stderr=subprocess.DEVNULL)
        self.start_core()
        time.sleep(0.3)

    def start_broker(self):
        self.procs["broker"] = subprocess.Popen(["mosquitto", "-c", f"{self.work}/m.conf"],
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.bport)

    def stop_broker(self):
        p = self.procs.pop("broker")
        p.send_signal(signal.SIGTERM)
        p.wait()

    def start_core(self):
        self.procs["core"] = subprocess.Popen([f"{self.build}/devsim", "--protocol", "core", "--port", str(self.cport)],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.cport)

    def stop_core(self):
        self.collect_core()
        self.old_core_bodies += self.core_bodies
        self.core_bodies = []
        p = self.procs.pop("core")
        p.send_signal(signal.SIGTERM)
        p.wait()

    def collect_core(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.cport}/sim/core/requests", timeout=5) as r:
                reqs = json.load(r)
        except OSError:
            return
        self.core_bodies = [x["body"] for x in reqs if x["path"] == "/api/public/access-scan" and x["status"] == 200]

    def start_gateway(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root"), "API_SERVICE_PORT": str(self.gport),
               "MQTT_BROKER_ADDRESS": "127.0.0.1", "MQTT_BROKER_PORT": str(self.bport), "MQTT_CLIENT_ID": "fault-gw",
               "GATEWAY_COMMUNICATION_MODE": self.mode, "CORE_API_BASE_URL": f"http://127.0.0.1:{self.cport}",
               "UPLOAD_STORAGE_DRIVER": "core", "SHUTDOWN_DRAIN_SECONDS": "2"}
        env.update(self.extra_env)
        self.gw_log = open(f"{self.work}/gw.err", "a")
        self.procs["gw"] = subprocess.Popen(["./norvane-gateway"], cwd=f"{self.work}/gw", env=env,
                                            stdout=subprocess.DEVNULL, stderr=self.gw_log)
        if not wait_port(self.gport):
            raise RuntimeError("gateway did not start")

    def stop_gateway(self, sig=signal.SIGTERM):
        p = self.procs.pop("gw")
        p.send_signal(sig)
        p.wait()

    def health(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.gport}/api/health", timeout=10) as r:
                h = json.load(r)
            o = h["checks"].get("outbox", {})
            d = o.get("details", {})
            return f"{h['status']}: depth {d.get('depth')} oldest {d.get('oldestAgeSeconds')}s " \
                   f"refused {d.get('refused')} failed {d.get('failed')} expired {d.get('expired')}"
        except Exception as e:  # noqa: BLE001 (a gateway being killed)
            return f"no answer ({e.__class__.__name__})"

    def arrivals(self):
        """person number -> (copies, copies with a photo path) at the core, by MQTT and HTTP."""
        out = {}
        self.sub_out.flush()
        bodies = []
        with open(f"{self.work}/sub.txt") as f:
            for line in f:
                try:
                    bodies.append(json.loads(line)["data"])
                except (ValueError, KeyError):
                    pass
        if "core" in self.procs:
            self.collect_core()
        for b in self.old_core_bodies + self.core_bodies:
            try:
                bodies.append(json.loads(b))
            except ValueError:
                pass
        for rec in bodies:
            n = int(rec["personId"][2:])
            c, p = out.get(n, (0, 0))
            out[n] = (c + 1, p + (1 if rec.get("captureImagePath") else 0))
        return out

    def close(self):
        for name in ("gw", "core", "sub", "broker"):
            p = self.procs.pop(name, None)
            if p:
                if p.poll() is None:
                    try:
                        os.kill(p.pid, signal.SIGCONT)
                    except OSError:
                        pass
                    p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()


class Sender:
    """Posts events 1..n at a steady rate from a few threads; remembers what got a 200."""

    def __init__(self, port, first, count, seconds, photo=False):
        self.url = f"http://127.0.0.1:{port}/third-party/megvii/shenxing/face-recognition/door-1"
        self.answered, self.refused, self.failed = set(), 0, 0
        self.lock = threading.Lock()
        self.numbers = list(range(first, first + count))
        self.interval = seconds / max(count, 1)
        self.photo = photo
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def post(self, n):
        body = {"person_name": "Fault Test", "person_id": f"p-{n}", "pass_type": 1, "timestamp": 1718000000123,
                "device_name": "Door", "device_ip": "10.0.0.5", "photo": PHOTO if self.photo else ""}
        req = urllib.request.Request(self.url, json.dumps(body).encode(), {"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                ok = r.status == 200
        except urllib.error.HTTPError as e:
            with self.lock:
                self.refused += e.code == 503
            return
        except OSError:
            with self.lock:
                self.failed += 1
            return
        if ok:
            with self.lock:
                self.answered.add(n)

    def run(self):
        start = time.time()
        for i, n in enumerate(self.numbers):
            delay = start + i * self.interval - time.time()
            if delay > 0:
                time.sleep(delay)
            self.post(n)

    def join(self):
        self.thread.join()


def settle(rig, answered, timeout=180, photos=False):
    end = time.time() + timeout
    while time.time() < end:
        a = rig.arrivals()
        if all(n in a and (not photos or a[n][1] > 0) for n in answered):
            break
        time.sleep(1)
    time.sleep(2)  # late copies
    a = rig.arrivals()
    reached = sum(1 for n in answered if n in a)
    copies = sum(c - 1 for n, (c, _) in a.items() if c > 1)
    nophoto = sum(1 for n in answered if n in a and a[n][1] == 0) if photos else 0
    return reached, copies, nophoto


def row(name, sent, answered, result, health_log, extra=""):
    reached, copies, nophoto = result
    print(f"| {name} | {sent} | {len(answered)} | {reached} | {copies} | {nophoto} | {health_log} | {extra}")
    sys.stdout.flush()


def run_fault(args, name, mode="MQTT", photo=False, fault=None, undo=None, env=None):
    work = tempfile.mkdtemp(prefix="outbox-faults-")
    rig = Rig(args.build, work, mode, env)
    try:
        rig.start_gateway()
        total = args.seconds + 10
        s = Sender(rig.gport, 1, args.events, total, photo)
        time.sleep(5)
        fault(rig)
        time.sleep(max(1, args.seconds / 2))
        during = rig.health()
        time.sleep(max(0, args.seconds - args.seconds / 2))
        undo(rig)
        s.join()
        result = settle(rig, s.answered, photos=photo)
        with open(f"{rig.work}/gw.err") as f:
            pushed = sum("Successfully pushed access scan record" in line for line in f)
        row(name, args.events, s.answered, result, during,
            f"503: {s.refused}" + (f"; 2xx posts logged by the gateway: {pushed}" if mode == "HTTP" else ""))
    finally:
        rig.close()
        shutil.rmtree(work, ignore_errors=True)


def run_restart(args, name, sig, photo=False, down="broker"):
    """The gateway stopped (sig) while the broker or the picture store is down, then started again."""
    work = tempfile.mkdtemp(prefix="outbox-faults-")
    rig = Rig(args.build, work, "MQTT")
    try:
        rig.start_gateway()
        if down == "broker":
            rig.stop_broker()
        else:
            rig.stop_core()
        s = Sender(rig.gport, 1, args.events, 10, photo)
        s.join()
        during = rig.health()
        rig.stop_gateway(sig)
        rig.start_gateway()
        if down == "broker":
            rig.start_broker()
        else:
            rig.start_core()
        row(name, args.events, s.answered, settle(rig, s.answered, photos=photo), during)
    finally:
        rig.close()
        shutil.rmtree(work, ignore_errors=True)


def run_damaged(args):
    work = tempfile.mkdtemp(prefix="outbox-faults-")
    rig = Rig(args.build, work, "MQTT")
    try:
        with open(f"{work}/gw/outbox.db", "wb") as f:
            f.write(os.urandom(16384))
        rig.start_gateway()
        s = Sender(rig.gport, 1, args.events, 5)
        s.join()
        with open(f"{work}/gw.err") as f:
            moved = sum("is damaged; moved aside" in line for line in f)
        aside = [x for x in os.listdir(f"{work}/gw") if x.startswith("outbox.db.damaged-")]
        row("damaged outbox file", args.events, s.answered, settle(rig, s.answered), rig.health(),
            f"log lines: {moved}, moved aside: {aside}")
    finally:
        rig.close()
        shutil.rmtree(work, ignore_errors=True)


def run_disk_full(args):
    work = tempfile.mkdtemp(prefix="outbox-faults-")
    mnt = f"{work}/small"
    os.makedirs(mnt)
    if subprocess.call(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mnt]) != 0:
        print("| disk full | skipped: cannot mount a small tmpfs |")
        return
    rig = None
    try:
        # The picture store is down, so entries keep their photos and fill the small disk.
        # Something else on the disk, removed later: that is the space coming back.
        with open(f"{mnt}/filler", "wb") as f:
            f.write(b"\0" * (1536 * 1024))
        rig = Rig(args.build, work, "MQTT", {"OUTBOX_PATH": f"{mnt}/outbox.db"})
        rig.stop_core()
        rig.start_gateway()
        s = Sender(rig.gport, 1, args.events * 3, 15, photo=True)
        s.join()
        during = rig.health()
        os.remove(f"{mnt}/filler")
        rig.start_core()  # pictures stored, entries delivered
        first = settle(rig, s.answered, photos=True)
        s2 = Sender(rig.gport, 100000, 50, 5, photo=True)
        s2.join()
        answered = s.answered | s2.answered
        row("disk full (4 MiB tmpfs)", args.events * 3 + 50, answered, settle(rig, answered, photos=True), during,
            f"503 while full: {s.refused}; accepted before: {first[0]} of {len(s.answered)} delivered; "
            f"answered after space returned: {len(s2.answered)} of 50")
    finally:
        if rig:
            rig.close()
        subprocess.call(["umount", mnt])
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--events", type=int, default=300)
    ap.add_argument("--kills", type=int, default=100)
    ap.add_argument("rows", nargs="*")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    rows = args.rows or ["broker-stop", "broker-stop-10", "core-down-http", "broker-freeze", "broker-freeze-60",
                         "sigterm-broker-down", "kill-broker-down", "kill-photos-pending", "store-down",
                         "damaged-file", "disk-full", "kill-loop"]
    print("| fault | sent | answered 200 | reached the core | extra copies | without photo | health during | notes |")
    print("|---|---|---|---|---|---|---|---|")
    base = args.seconds
    for r in rows:
        if r in ("broker-stop", "broker-stop-10"):
            args.seconds = 10 if r.endswith("10") else base
            run_fault(args, f"broker stopped {args.seconds} s (MQTT)", fault=lambda g: g.stop_broker(),
                      undo=lambda g: g.start_broker())
        elif r == "core-down-http":
            args.seconds = base
            run_fault(args, f"core API down {base} s (HTTP mode)", mode="HTTP", fault=lambda g: g.stop_core(),
                      undo=lambda g: g.start_core())
        elif r in ("broker-freeze", "broker-freeze-60"):
            args.seconds = 60 if r.endswith("60") else base
            run_fault(args, f"broker frozen {args.seconds} s (SIGSTOP)",
                      fault=lambda g: g.procs["broker"].send_signal(signal.SIGSTOP),
                      undo=lambda g: g.procs["broker"].send_signal(signal.SIGCONT))
        elif r == "store-down":
            args.seconds = base
            run_fault(args, f"picture store down {base} s", photo=True, fault=lambda g: g.stop_core(),
                      undo=lambda g: g.start_core())
        elif r == "sigterm-broker-down":
            run_restart(args, "SIGTERM while the broker is down", signal.SIGTERM)
        elif r == "kill-broker-down":
            run_restart(args, "kill -9 while the broker is down", signal.SIGKILL)
        elif r == "kill-photos-pending":
            run_restart(args, "kill -9 with photo uploads pending", signal.SIGKILL, photo=True, down="core")
        elif r == "damaged-file":
            run_damaged(args)
        elif r == "disk-full":
            run_disk_full(args)
        elif r == "kill-loop":
            env = dict(os.environ, NORVANE_OUTBOX_KILLS=str(args.kills))
            out = subprocess.run([f"{args.build}/tests/test_process", "--gtest_filter=OutboxProcess.*"], env=env,
                                 capture_output=True, text=True)
            line = [x for x in out.stdout.splitlines() if x.startswith("[outbox kill -9]")]
            print(f"| kill -9 x{args.kills} at random moments of a stream | {line[0] if line else out.stdout[-500:]} "
                  f"| test {'passed' if out.returncode == 0 else 'FAILED'} |")
        else:
            print(f"unknown row {r}", file=sys.stderr)


if __name__ == "__main__":
    main()
