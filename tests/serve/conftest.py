"""Fixtures: `vantrel serve` started on the virtual board, and small HTTP helpers (the standard
library only, so the tests need nothing beyond Debian's python3-pytest)."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

DATA = os.path.join(os.path.dirname(__file__), "data")


def program():
    return os.environ["VANTREL_CLI"]


def wait_until(check, what, timeout=20, step=0.2, log=None):
    """Polls `check` until it returns something true; that value. `log()`, if given, is added to the
    failure message (a server's output)."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"not within {timeout} s: {what}" + (f"\n--- log:\n{log()}" if log else ""))
        time.sleep(step)


class Served:
    """A running `vantrel serve` on a scenario of tests/serve/data, on a free loopback port."""

    def __init__(self, scenario, args=(), env=None):
        self.log_path = tempfile.mktemp(prefix="serve_transfers_", suffix=".txt")
        self.cues = tempfile.mkdtemp(prefix="serve_cues_")
        self.env = dict(os.environ, VANTREL_VBOARD=os.path.join(DATA, scenario), VANTREL_VBOARD_LOG=self.log_path,
                        VANTREL_VBOARD_CUES=self.cues)
        self.env.update(env or {})
        listen = [] if any(a.startswith("--listen") for a in args) else ["--listen", "127.0.0.1:0"]
        self.proc = subprocess.Popen([program(), "serve", *listen, *args], env=self.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "listening on http://" not in line:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError(f"vantrel serve did not start: {line}{out}{err}")
        self.url = line.split("listening on ", 1)[1].strip().rstrip("/")
        hostport = self.url.split("//", 1)[1]
        self.host, self.port = hostport.rsplit(":", 1)[0].strip("[]"), int(hostport.rsplit(":", 1)[1])

    def request(self, method, path, headers=None, body=None, timeout=10):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def get(self, path, headers=None):
        return self.request("GET", path, headers)

    def json(self, path, headers=None):
        status, _, body = self.get(path, headers)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def metrics(self, headers=None):
        status, _, body = self.get("/metrics", headers)
        assert status == 200, body
        return body.decode()

    def wait_for(self, check, timeout=20, step=0.2):
        return wait_until(check, check.__doc__ or check, timeout, step)

    def sse(self, path, until, timeout=20, headers=None):
        """Reads the event stream at `path` until `until(messages)` is true; the messages as
        dicts with "event", "id" and "data" (parsed JSON)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        messages = []
        try:
            conn.request("GET", path, headers=headers or {})
            r = conn.getresponse()
            assert r.status == 200, r.read()
            assert r.getheader("Content-Type").startswith("text/event-stream")
            end = time.monotonic() + timeout
            current = {}
            while not until(messages):
                if time.monotonic() > end:
                    raise AssertionError(f"stream {path}: condition not met in {timeout} s; got {messages}")
                line = r.readline().decode()
                if line == "":
                    raise AssertionError(f"stream {path} ended; got {messages}")
                line = line.rstrip("\n")
                if line == "":
                    if "data" in current:
                        current["data"] = json.loads(current["data"])
                        messages.append(current)
                    current = {}
                elif not line.startswith(":"):
                    key, _, value = line.partition(":")
                    current[key] = value[1:] if value.startswith(" ") else value
        finally:
            conn.close()
        return messages

    def cue(self, name):
        """Gives the board the cue `name`: the scenario's events that wait for it run now."""
        open(os.path.join(self.cues, name), "w").close()

    def transfers(self):
        try:
            with open(self.log_path) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if hasattr(self, "stderr"):  # stopped already
            return self.proc.returncode
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError(f"vantrel serve did not stop on signal {sig}: {err}")
        self.stdout, self.stderr = out, err
        return self.proc.returncode

    def remove_log(self):
        try:
            os.remove(self.log_path)
        except FileNotFoundError:
            pass
        shutil.rmtree(self.cues, ignore_errors=True)


@pytest.fixture
def serve():
    """serve(scenario, *args, env=None): a started server; stopped after the test."""
    started = []

    def start(scenario, *args, env=None):
        s = Served(scenario, args, env)
        started.append(s)
        return s

    yield start
    # Every server ends cleanly on SIGTERM: a crash or a sanitizer's report at exit fails the test.
    statuses = []
    for s in started:
        statuses.append((s.stop(), s.stderr[-2000:] if s.stderr else ""))
        s.remove_log()
    for status, err in statuses:
        assert status == 0, f"vantrel serve ended with status {status}:\n{err}"



def metric_value(text, name, **labels):
    """The value of the one sample of `name` whose labels include `labels`, or None."""
    found = []
    for line in text.splitlines():
        if line.startswith("#") or not line.startswith(name + "{"):
            continue
        head, value = line.rsplit(" ", 1)
        if all(f'{k}="{v}"' in head for k, v in labels.items()):
            found.append(float(value))
    assert len(found) <= 1, (name, labels, found)
    return found[0] if found else None
