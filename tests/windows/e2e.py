#!/usr/bin/env python3
"""The Windows build's programs end to end under wine, on the virtual board through both bridges.

Each case starts a program under wine with the virtual board's DLL as its hidapi (VANTREL_HIDAPI) and a
scenario (VANTREL_VBOARD), reads its output as it comes and waits, with a generous bound, for the state
it needs; scenario events that must come after something wait for a cue file. Run by ctest (see
tests/windows/CMakeLists.txt); --only NAME runs one case. Prints one line per case and a count.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

PROMPT = "Press enter to exit."
BOUND = 180.0  # seconds: wine on a busy two-core machine is slow, never this slow


def windows_path(path):
    """The path as the Windows program sees it: wine maps the Unix root to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Run:
    def __init__(self, args, env, cwd, stdin_text=None):
        self.proc = subprocess.Popen(args, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._out, self._err = [], []
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._threads:
            t.start()
        if stdin_text is not None:
            self.send(stdin_text)

    def _pump(self, stream, sink):
        while True:
            chunk = stream.read1(65536) if hasattr(stream, "read1") else stream.read(1)
            if not chunk:
                return
            with self._lock:
                sink.append(chunk)

    def output(self):
        with self._lock:
            return b"".join(self._out).decode("utf-8", "replace").replace("\r\n", "\n")

    def errors(self):
        with self._lock:
            return b"".join(self._err).decode("utf-8", "replace").replace("\r\n", "\n")

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def wait_for(self, predicate, bound=BOUND):
        end = time.monotonic() + bound
        while time.monotonic() < end:
            if predicate(self.output()):
                return True
            if self.proc.poll() is not None:
                for t in self._threads:
                    t.join(5)
                return predicate(self.output())
            time.sleep(0.05)
        return False

    def wait_exit(self, bound=BOUND):
        try:
            status = self.proc.wait(bound)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("did not end within %s s; output:\n%s%s" % (bound, self.output(), self.errors()))
        for t in self._threads:
            t.join(10)
        return status


class Lane:
    def __init__(self, bin_dir, source_dir, linux_bin=None, package=None):
        self.package = package
        self.bin = os.path.abspath(bin_dir)
        self.source = os.path.abspath(source_dir)
        self.linux_bin = linux_bin
        self.wine = shutil.which("wine") or "wine"
        self.work = tempfile.mkdtemp(prefix="vantrel_windows_e2e_")

    def scenario(self, name):
        for folder in ("tests/windows/data", "tests/programs/data", "tests/cp2112/scenarios", "tests/bootloader/data",
                       "vboard/scenarios"):
            path = os.path.join(self.source, folder, name)
            if os.path.exists(path):
                return path
        raise FileNotFoundError(name)

    def env(self, scenario, extra=None):
        env = dict(os.environ)
        env["VANTREL_HIDAPI"] = windows_path(os.path.join(self.bin, "vantrel_vboard_hidapi.dll"))
        env["VANTREL_VBOARD"] = windows_path(self.scenario(scenario))
        env.update(extra or {})
        return env

    def start(self, program, args=(), scenario="demo_ft260.json", extra=None, cwd=None, stdin_text=None):
        exe = os.path.join(self.bin, program + ".exe")
        return Run([self.wine, exe, *args], self.env(scenario, extra), cwd or self.work, stdin_text)

    def run(self, program, args=(), scenario="demo_ft260.json", extra=None, cwd=None, stdin_text="\n"):
        r = self.start(program, args, scenario, extra, cwd, stdin_text)
        status = r.wait_exit()
        return status, r.output(), r.errors()


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


# --- the cases -------------------------------------------------------------------------------------


def list_finds_both_bridges_and_the_chip(lane):
    status, out, err = lane.run("vantrel", ["list"], "status.json")
    expect(status == 0, "status %d\n%s%s" % (status, out, err))
    expect("CP2112" in out and "FT260" in out, "both bridges listed:\n" + out)
    expect(out.count("0x20") >= 2, "the chip behind each bridge:\n" + out)


def status_json(lane, bridge):
    status, out, err = lane.run("vantrel", ["status", "--json", "--bridge", bridge], "status.json")
    expect(status == 0, "status %d\n%s%s" % (status, out, err))
    return json.loads(out)


def status_reads_the_chip_through_each_bridge(lane):
    for bridge in ("cp2112", "ft260"):
        doc = status_json(lane, bridge)
        text = json.dumps(doc)
        expect("PX8814" in text, "%s: the model in %s" % (bridge, text[:400]))


def without_bridge_path(value):
    """The document with the bridge's path (a device path, different on each system) taken out."""
    if isinstance(value, dict):
        return {k: without_bridge_path(v) for k, v in value.items() if k != "path"}
    if isinstance(value, list):
        return [without_bridge_path(v) for v in value]
    return value


def status_equals_the_linux_one(lane):
    if not lane.linux_bin:
        raise Skip("no Linux build given (--linux-bin)")
    linux = os.path.join(lane.linux_bin, "vantrel")
    hidapi = os.path.join(lane.linux_bin, "libvantrel_vboard_hidapi.so")
    # A Linux build named for the comparison must have both: a skip here would hide a lane that compares nothing.
    expect(os.path.exists(linux) and os.path.exists(hidapi),
           "the Linux build %s has vantrel and the virtual board library" % lane.linux_bin)
    for bridge in ("cp2112", "ft260"):
        env = dict(os.environ, VANTREL_HIDAPI=hidapi, VANTREL_VBOARD=lane.scenario("status.json"))
        done = subprocess.run([linux, "status", "--json", "--bridge", bridge], env=env, capture_output=True,
                              timeout=BOUND)
        expect(done.returncode == 0, "Linux: %s" % done.stderr.decode())
        linux_doc = json.loads(done.stdout)
        windows_doc = status_json(lane, bridge)
        expect(without_bridge_path(linux_doc) == without_bridge_path(windows_doc),
               "%s differs:\nLinux   %s\nWindows %s" % (bridge, json.dumps(linux_doc, sort_keys=True),
                                                      json.dumps(windows_doc, sort_keys=True)))


PROGRAMS = ["fourpair_watch_meter", "fourpair_watch", "twopair_watch", "fourpair_host", "twopair_host"]


def a_bridge_pulled_out_ends_each_program_through_the_prompt(lane):
    cases = [(p, "unplug.json") for p in PROGRAMS] + [("fourpair_watch", "unplug_cp2112.json")]
    for program, scenario in cases:
        where = tempfile.mkdtemp(dir=lane.work)
        cues = os.path.join(where, "cues")
        os.makedirs(cues)
        run = lane.start(program, [], scenario, {"VANTREL_VBOARD_CUES": windows_path(cues)}, cwd=where)
        host = "host" in program
        seen = run.wait_for(lambda out: ("SENDING PUSH-BUTTON ON" if host else "Port 7 Detect:") in out)
        expect(seen, "%s on %s never polled:\n%s%s" % (program, scenario, run.output(), run.errors()))
        open(os.path.join(cues, "pull"), "w").close()
        run.send("\n")
        status = run.wait_exit()
        expect(status == 1, "%s on %s: status %d\n%s" % (program, scenario, status, run.errors()))
        expect(run.output().endswith(PROMPT), "%s: ends with the prompt:\n%s" % (program, run.output()[-300:]))
        expect(run.errors().startswith("Error: "), "%s: the error:\n%s" % (program, run.errors()))


def a_missing_cp2112_library_is_named_with_the_places_searched(lane):
    empty = tempfile.mkdtemp(dir=lane.work)
    status, out, err = lane.run("fourpair_watch", [], "demo_ft260.json", {"VANTREL_SLAB_DIR": windows_path(empty)})
    expect(status == 1, "status %d" % status)
    expect(PROMPT not in out, "no prompt before the guard:\n" + out)
    expect("SLABHIDtoSMBus.dll" in err and windows_path(empty) in err, "the file and the place:\n" + err)


def the_bootloader_flashes_through_each_bridge(lane):
    image = os.path.join(lane.source, "tests/bootloader/data/sample_image.c")
    for scenario in ("ft260_two_chips.json", "cp2112_two_chips.json"):
        status, out, err = lane.run("px881x_bootloader", ["-f", windows_path(image)], scenario)
        expect(status == 0, "%s: status %d\n%s%s" % (scenario, status, out, err))
        expect(out.strip().endswith("Success"), "%s:\n%s" % (scenario, out))


def vantrel_flash_loads_the_image(lane):
    image = os.path.join(lane.source, "tests/bootloader/data/sample_image.c")
    status, out, err = lane.run("vantrel", ["flash", windows_path(image), "--bridge", "ft260"], "ft260_two_chips.json")
    expect(status == 0, "status %d\n%s%s" % (status, out, err))


def the_survey_and_the_self_test_see_the_cp2112(lane):
    status, out, err = lane.run("cp2112_survey", [], "demo_cp2112.json")
    expect(status == 0, "survey: status %d\n%s%s" % (status, out, err))
    expect("CP0001" in out, "the bridge's serial number:\n" + out)
    status, out, err = lane.run("TestAll", [], "demo_cp2112.json")
    expect(status == 0 and "PASS" in out, "TestAll: status %d\n%s%s" % (status, out, err))


def http_request(port, method, path, headers=None, body=None):
    """The status, the headers (lower-case names) and the body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def http_get(port, path):
    status, headers, body = http_request(port, "GET", path)
    return status, headers.get("content-type", ""), body


def wait_until(check, what, bound=BOUND):
    """Calls `check` until it returns something true, which it returns; fails with `what` after `bound`."""
    end = time.monotonic() + bound
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("not within %s s: %s" % (bound, what))
        time.sleep(0.2)


def start_serve(lane, args=(), scenario="serve.json"):
    """`vantrel serve` on a free loopback port: the run and its port, once it says where it listens."""
    run = lane.start("vantrel", ["serve", "--listen", "127.0.0.1:0", *args], scenario)
    listening = re.compile(r"listening on http://127\.0\.0\.1:(\d+)/\n")
    if not run.wait_for(listening.search):
        run.proc.kill()
        if "serve is not part of this build" in run.errors():
            raise Skip("vantrel serve is not in this build (no cpp-httplib header: scripts/setup --windows)")
        raise AssertionError("vantrel serve did not listen:\n%s%s" % (run.output(), run.errors()))
    return run, int(listening.search(run.output()).group(1))


def stop_with_ctrl_c(run, port):
    """Ctrl+C as wine delivers it: SIGINT to the program's process becomes the console's CTRL_C_EVENT,
    on a thread wine starts for it. serve stops in order and logs it last. (Without a handler of its own
    the process would end at once, with status 0 under wine: only the log line tells the two apart.)"""
    run.proc.send_signal(signal.SIGINT)
    status = run.wait_exit()
    expect(status == 0, "status %d after Ctrl+C:\n%s" % (status, run.errors()))
    expect(run.output() == "vantrel serve: listening on http://127.0.0.1:%d/\n" % port, "the output:\n" + run.output())
    expect(run.errors().endswith("  stopped on Ctrl+C\n"), "the log's last line:\n" + run.errors())
    expect("Error" not in run.errors() and "Warning" not in run.errors(), "stderr:\n" + run.errors())


def metric(text, name):
    """The value of the one sample of `name` (any labels), or None."""
    values = [float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
              if line.startswith(name + " ") or line.startswith(name + "{")]
    expect(len(values) <= 1, "one sample of %s: %s" % (name, values))
    return values[0] if values else None


def serve_shows_the_bench_through_each_bridge_and_stops_on_ctrl_c(lane):
    # The scenario's PDs: port to (class, watts); every other port is empty.
    pds = {0: ("class_3", 9.5), 5: ("class_1", 3.2)}
    for bridge in ("cp2112", "ft260"):
        started = time.time()
        run, port = start_serve(lane, ["--bridge", bridge, "--interval", "0.5"])
        try:
            def powered():
                status, _, body = http_get(port, "/api/v1/status")
                doc = json.loads(body) if status == 200 else None
                return doc if doc and any(p["powered"] for p in doc["ports"]) else None
            doc = wait_until(powered, "%s: a pass with the PDs powered" % bridge)
            expect(doc["bridge"]["kind"] == bridge.upper() and doc["model"] == "PX8814", "%s: %s" % (bridge, doc["bridge"]))
            seen = {p["port"]: (p["class"], round(p["power_w"], 1)) for p in doc["ports"] if p["powered"]}
            expect(seen == pds, "%s: the powered ports %s, not %s" % (bridge, seen, pds))

            status, kind, body = http_get(port, "/metrics")
            text = body.decode()
            expect(status == 200 and kind.startswith("text/plain"), "/metrics: %d %s" % (status, kind))
            expect(metric(text, "vantrel_up") == 1, "vantrel_up:\n" + text[:600])
            # The process's own figures, from the Windows source: the start time in Unix seconds (not
            # Windows' own epoch of 1601), CPU time spent, memory in use.
            start = metric(text, "process_start_time_seconds")
            expect(start is not None and started - 120 < start <= time.time() + 5,
                   "process_start_time_seconds %s, started about %s" % (start, started))
            expect((metric(text, "process_cpu_seconds_total") or 0) > 0, "process_cpu_seconds_total")
            expect((metric(text, "process_resident_memory_bytes") or 0) > 1e6, "process_resident_memory_bytes")

            # The dashboard page and everything it loads.
            status, kind, body = http_get(port, "/")
            expect(status == 200 and kind.startswith("text/html") and b"<title>vantrel serve</title>" in body, "/: %d %s" % (status, kind))
            assets = re.findall(r'(?:src|href)="(assets/[^"]+)"', body.decode())
            expect("assets/app.js" in assets, "the page's script: %s" % assets)
            for asset in assets:
                status, kind, body = http_get(port, "/" + asset)
                expect(status == 200 and len(body) > 1000, "%s: %d, %d bytes" % (asset, status, len(body)))
            # A stream being read and a connection between requests when Ctrl+C comes: both are ended.
            stream = socket.create_connection(("127.0.0.1", port), timeout=30)
            stream.sendall(b"GET /api/v1/samples HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            expect(stream.recv(12) == b"HTTP/1.1 200", "the samples stream")
            idle = socket.create_connection(("127.0.0.1", port), timeout=30)
        except BaseException:
            run.proc.kill()
            raise
        try:
            stop_with_ctrl_c(run, port)
        finally:
            stream.close()
            idle.close()


def a_second_serve_on_the_same_port_fails_and_the_first_keeps_it(lane):
    run, port = start_serve(lane, ["--bridge", "ft260"])
    try:
        status, out, err = lane.run("vantrel", ["serve", "--listen", "127.0.0.1:%d" % port, "--bridge", "ft260"], "serve.json")
        expect(status == 1, "status %d\n%s%s" % (status, out, err))
        expect("cannot listen on 127.0.0.1:%d" % port in err and "listening" not in out, "the error:\n" + out + err)
        # The first server still has the port.
        status, _, body = http_get(port, "/api/v1/info")
        expect(status == 200 and "version" in json.loads(body), "/api/v1/info: %d" % status)
    except BaseException:
        run.proc.kill()
        raise
    stop_with_ctrl_c(run, port)


def the_zip_unpacks_and_lists_the_virtual_board(lane):
    if not lane.package or not os.path.exists(lane.package):
        raise Skip("no package built (cmake --build <build> --target package)")
    import zipfile
    where = tempfile.mkdtemp(dir=lane.work)
    with zipfile.ZipFile(lane.package) as z:
        z.extractall(where)
    (top,) = os.listdir(where)
    root = os.path.join(where, top)
    for name in ("vantrel.exe", "SLABHIDtoSMBus.dll", "SLABHIDDevice.dll", "vantrel_vboard_hidapi.dll",
                 "README-Windows.txt", "scenarios/demo.json", "Libraries/Windows/x64/README.txt"):
        expect(os.path.exists(os.path.join(root, name)), "the zip holds " + name)
    # Only what the zip holds: its own virtual board, scenario and CP2112 DLLs.
    env = dict(os.environ, VANTREL_HIDAPI=windows_path(os.path.join(root, "vantrel_vboard_hidapi.dll")),
               VANTREL_VBOARD=windows_path(os.path.join(root, "scenarios", "demo_cp2112.json")))
    env.pop("VANTREL_SLAB_DIR", None)
    run = Run([lane.wine, os.path.join(root, "vantrel.exe"), "list"], env, where, "\n")
    status = run.wait_exit()
    expect(status == 0, "status %d\n%s%s" % (status, run.output(), run.errors()))
    expect("CP2112" in run.output() and "0x20" in run.output(), "the bridge and its chip:\n" + run.output())


def serve_takes_its_token_from_the_file_and_the_login_form(lane):
    token = "bench-token-0123456789"
    path = os.path.join(tempfile.mkdtemp(dir=lane.work), "token.txt")
    with open(path, "w") as f:
        f.write(token + "\n")
    run, port = start_serve(lane, ["--bridge", "ft260", "--token-file", windows_path(path)])
    try:
        expect(http_request(port, "GET", "/api/v1/info")[0] == 401, "no token, no answer")
        expect(http_request(port, "GET", "/api/v1/info", {"Authorization": "Bearer " + token})[0] == 200, "the bearer token")
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        expect(http_request(port, "POST", "/login", form, "token=wrong-token-0123456")[0] == 401, "a wrong token")
        # Each login opens a session of its own, named by random bytes from the system (BCryptGenRandom).
        sessions = []
        for _ in range(2):
            status, headers, _ = http_request(port, "POST", "/login", form, "token=" + token)
            cookie = re.match(r"vantrel_session=([0-9a-f]{64});", headers.get("set-cookie", ""))
            expect(status == 303 and cookie, "the login: %d %s" % (status, headers.get("set-cookie")))
            sessions.append(cookie.group(1))
        expect(sessions[0] != sessions[1], "two sessions, two identifiers: %s" % sessions)
        status, _, _ = http_request(port, "GET", "/api/v1/info", {"Cookie": "vantrel_session=" + sessions[0]})
        expect(status == 200, "the session's cookie: %d" % status)
    except BaseException:
        run.proc.kill()
        raise
    stop_with_ctrl_c(run, port)


class Skip(Exception):
    pass


CASES = [
    list_finds_both_bridges_and_the_chip,
    status_reads_the_chip_through_each_bridge,
    status_equals_the_linux_one,
    a_bridge_pulled_out_ends_each_program_through_the_prompt,
    a_missing_cp2112_library_is_named_with_the_places_searched,
    the_bootloader_flashes_through_each_bridge,
    vantrel_flash_loads_the_image,
    the_survey_and_the_self_test_see_the_cp2112,
    serve_shows_the_bench_through_each_bridge_and_stops_on_ctrl_c,
    a_second_serve_on_the_same_port_fails_and_the_first_keeps_it,
    serve_takes_its_token_from_the_file_and_the_login_form,
    the_zip_unpacks_and_lists_the_virtual_board,
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="the Windows build's bin directory")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--linux-bin", help="a Linux build's bin directory, for the comparison of status")
    parser.add_argument("--package", help="the zip to unpack and run")
    parser.add_argument("--only", help="run only this case")
    args = parser.parse_args()
    lane = Lane(args.bin, args.source, args.linux_bin, args.package)
    passed = failed = skipped = 0
    try:
        for case in CASES:
            if args.only and case.__name__ != args.only:
                continue
            started = time.monotonic()
            try:
                case(lane)
                passed += 1
                print("[ PASS ] %s (%.1f s)" % (case.__name__, time.monotonic() - started), flush=True)
            except Skip as e:
                skipped += 1
                print("[ SKIP ] %s: %s" % (case.__name__, e), flush=True)
            except Exception:
                failed += 1
                print("[ FAIL ] %s\n%s" % (case.__name__, traceback.format_exc()), flush=True)
    finally:
        shutil.rmtree(lane.work, ignore_errors=True)
    print("windows e2e: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
