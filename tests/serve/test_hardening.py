"""vantrel serve on a shared network: slow and greedy clients, bodies past the cap, the login's
session cookie, the Host check without a token, the back-off after wrong tokens and the stop on a
signal whatever the clients do. Every load here stays on the loopback, bounded in count and time."""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import DATA, program, wait_until

TOKEN = "s3cret-Token_for.the~bench+/="


def slow_client(s, source):
    """A connection from `source` (another loopback address) that has begun a request and sends
    the rest one header line at a time."""
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.settimeout(10)
    c.bind((source, 0))
    c.connect((s.host, s.port))
    c.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n")
    return c


def closed_by_server(c):
    """Sends one more header line; whether the server has ended the connection."""
    try:
        c.sendall(b"X-Slow: 1\r\n")
        c.setblocking(False)
        try:
            data = c.recv(4096)
        except BlockingIOError:
            return False
        finally:
            c.setblocking(True)
        return data == b"" or data.startswith(b"HTTP/1.1 ")
    except OSError:
        return True


def test_slow_clients_neither_hold_the_server_nor_their_connections(serve):
    s = serve("serve_bench.json", "--interval", "0.2")
    clients = []
    try:
        # 200 connections that never finish their request, from two addresses.
        for i in range(200):
            clients.append(slow_client(s, "127.0.0.2" if i % 2 else "127.0.0.3"))
        # Scrapes from another address are answered meanwhile, again and again.
        for _ in range(5):
            assert s.get("/metrics")[0] == 200
            for c in clients[:20]:
                closed_by_server(c)
        # Each address holds a bounded number; the others were answered at once and closed.
        # The rest are ended by the deadline on the whole request, however they keep sending.
        wait_until(lambda: all(closed_by_server(c) for c in clients), "every slow request ended", timeout=60, step=0.5)
    finally:
        for c in clients:
            c.close()
    assert s.get("/metrics")[0] == 200


def test_a_chunked_body_past_the_cap_is_refused(serve):
    s = serve("serve_bench.json")
    with socket.create_connection((s.host, s.port), timeout=10) as c:
        c.sendall(b"POST /login HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                  b"Content-Type: application/x-www-form-urlencoded\r\n\r\n")
        reply = b""
        try:
            for _ in range(256):  # up to 1 MiB, stopping at the answer
                c.sendall(b"1000\r\n" + b"t" * 4096 + b"\r\n")
                c.setblocking(False)
                try:
                    reply += c.recv(4096)
                except BlockingIOError:
                    pass
                c.setblocking(True)
                if reply:
                    break
        except OSError:
            pass
        c.settimeout(10)
        while b"\r\n" not in reply:
            chunk = c.recv(4096)
            if not chunk:
                break
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 413"), reply[:200]
    assert s.get("/metrics")[0] == 200


@pytest.mark.parametrize("host, args, status", [
    ("localhost", (), 200),
    ("LOCALHOST:9881", (), 200),
    ("127.0.0.1", (), 200),
    ("[::1]:9881", (), 200),
    ("rebound.example", (), 421),
    ("bench-b1.lab.example:9881", (), 421),
    ("bench-b1.lab.example:9881", ("--allow-host", "other.example,bench-b1.lab.example"), 200),
])
def test_without_a_token_only_known_host_names_are_answered(serve, host, args, status):
    s = serve("serve_bench.json", *args)
    assert s.get("/api/v1/info", {"Host": host})[0] == status


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "token"
    path.write_text(TOKEN + "\n")
    path.chmod(0o600)
    return path


def login(s, token, headers=None):
    body = "token=" + token.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")
    return s.request("POST", "/login", {"Content-Type": "application/x-www-form-urlencoded", **(headers or {})}, body.encode())


def test_the_login_cookie_is_a_session_not_the_token(serve, token_file):
    s = serve("serve_bench.json", "--token-file", str(token_file))
    # Any Host is served with a token: the token is the guard.
    assert s.get("/metrics", {"Host": "bench.example", "Authorization": "Bearer " + TOKEN})[0] == 200
    status, headers, _ = login(s, TOKEN, {"Origin": f"http://{s.host}:{s.port}", "Host": f"{s.host}:{s.port}"})
    assert status == 303
    cookie = headers["set-cookie"].split(";")[0]
    name, value = cookie.split("=", 1)
    assert name == "vantrel_session" and TOKEN not in headers["set-cookie"] and re.fullmatch(r"[0-9a-f]{64}", value)
    assert s.get("/api/v1/info", {"Cookie": cookie})[0] == 200
    assert s.get("/api/v1/info", {"Cookie": f"vantrel_session={'0' * 64}"})[0] == 401
    assert s.get("/api/v1/info", {"Cookie": f"vantrel_session={TOKEN}"})[0] == 401
    # A form posted from another site's page is refused, the right token or not.
    assert login(s, TOKEN, {"Origin": "http://evil.example"})[0] == 403
    # The session is the server's: a restart drops it.
    s.stop()
    again = serve("serve_bench.json", "--token-file", str(token_file))
    assert again.get("/api/v1/info", {"Cookie": cookie})[0] == 401


def test_bearer_scheme_in_any_case_and_back_off_after_wrong_tokens(serve, token_file):
    s = serve("serve_bench.json", "--token-file", str(token_file))
    for scheme in ("Bearer", "bearer", "BEARER"):
        assert s.get("/metrics", {"Authorization": f"{scheme} {TOKEN}"})[0] == 200, scheme
    statuses = [s.get("/metrics", {"Authorization": "Bearer wrong-token-0123456789"})[0] for _ in range(10)]
    assert statuses[0] == 401 and 429 in statuses
    status, headers, _ = s.get("/metrics", {"Authorization": "Bearer " + TOKEN})
    assert status == 429 and int(headers["retry-after"]) >= 1  # even the right one waits its turn
    assert login(s, TOKEN)[0] == 429
    # Once the wait is over, the right token is taken again.
    wait_until(lambda: s.get("/metrics", {"Authorization": "Bearer " + TOKEN})[0] == 200, "the back-off ended", timeout=120, step=1)


def test_a_token_file_others_can_read_is_refused(token_file):
    token_file.chmod(0o644)
    r = subprocess.run([program(), "serve", "--listen", "127.0.0.1:0", "--token-file", str(token_file)],
                       env=dict(os.environ, VANTREL_VBOARD=os.path.join(DATA, "serve_bench.json")),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "too open" in r.stderr and r.stdout == ""


def test_streams_whose_clients_never_read_are_dropped(serve):
    s = serve("serve_bench.json", "--interval", "0.05")
    readers = []
    try:
        for _ in range(64):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)  # fills soon
            c.settimeout(10)
            c.connect((s.host, s.port))
            c.sendall(b"GET /api/v1/samples HTTP/1.1\r\nHost: localhost\r\n\r\n")
            readers.append(c)

        def free_slot():
            status, _, _ = s.request("GET", "/api/v1/events/recent")
            c = socket.create_connection((s.host, s.port), timeout=10)
            try:
                c.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
                return status == 200 and int(c.recv(12).split(b" ")[1]) == 200
            finally:
                c.close()
        # The slots come free while those clients are still connected, still not reading.
        wait_until(free_slot, "a stream slot freed from a client that never reads", timeout=120, step=1)
    finally:
        for c in readers:
            c.close()


def test_a_signal_ends_the_server_whatever_the_clients_do(serve):
    s = serve("serve_bench.json", "--interval", "0.2")
    held = [slow_client(s, "127.0.0.4") for _ in range(20)]
    idle = [socket.create_connection((s.host, s.port), timeout=10) for _ in range(20)]
    stream = socket.create_connection((s.host, s.port), timeout=10)
    stream.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    stream.recv(12)
    started = time.monotonic()
    assert s.stop(signal.SIGTERM) == 0
    assert time.monotonic() - started < 4  # it is meant to take under 2 s; a busy machine gets room
    for c in held + idle + [stream]:
        c.close()


@pytest.mark.skipif(shutil.which("ss") is None, reason="ss (iproute2) is not installed")
def test_the_listen_backlog_holds_a_burst(serve):
    s = serve("serve_bench.json")
    out = subprocess.run(["ss", "-Hltn", f"sport = :{s.port}"], capture_output=True, text=True, check=True).stdout
    backlog = int(out.split()[2])  # a listening socket's Send-Q is its backlog
    assert backlog >= 128, out
