"""vantrel serve as Prometheus sees it: Debian's promtool judges the exposition, a Prometheus server
started here scrapes it (with and without the bearer token) and answers queries, and the shipped
scrape configuration and systemd units pass their own tools' checks."""

import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest

from conftest import Served, metric_value, wait_until

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROMETHEUS = shutil.which("prometheus")
PROMTOOL = shutil.which("promtool")
needs_prometheus = pytest.mark.skipif(PROMETHEUS is None or PROMTOOL is None,
                                      reason="Debian's prometheus package is not installed (scripts/setup installs it)")

# As in prom_escaped_serial.json: a quote, backslashes (one before "n", which must not come back as a
# line feed), braces, a comma and an equals sign.
ESCAPED_SERIAL = 'FT"\\x{a=b},#\\n'
TOKEN = "prom-test-token-0123456789abcdef"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def promtool(*args, stdin=None):
    r = subprocess.run([PROMTOOL, *args], input=stdin, capture_output=True, text=True, timeout=30)
    return r.returncode, (r.stdout + r.stderr).strip()


# --- promtool check metrics ------------------------------------------------------------------------

def metrics_when(s, ready, headers=None):
    """The first /metrics text of `s` that `ready` accepts."""
    def check():
        text = s.metrics(headers)
        return text if ready(text) else None
    return s.wait_for(check, timeout=15)


def up_with_ports(text):
    return metric_value(text, "vantrel_up") == 1 and metric_value(text, "vantrel_port_power_watts", port="0") is not None


def down_after_up(text):
    # Down after at least one good pass: the counters of events are there, the port gauges gone.
    return metric_value(text, "vantrel_up") == 0 and (metric_value(text, "vantrel_polls_total") or 0) > 0


def never_up(text):
    # The series carry the serial asked for before that bridge was ever found.
    return metric_value(text, "vantrel_up") == 0 and (metric_value(text, "vantrel_bus_errors_total", bridge_serial="NOSUCH") or 0) >= 1


@needs_prometheus
@pytest.mark.parametrize("scenario,args,ready", [
    ("prom_powered.json", (), up_with_ports),
    ("prom_escaped_serial.json", (), up_with_ports),
    ("prom_bridge_gone.json", (), down_after_up),
    ("prom_powered.json", ("--serial", "NOSUCH"), never_up),
], ids=["powered", "escaped serial", "bridge gone", "bridge never found"])
def test_promtool_accepts_the_exposition(serve, scenario, args, ready):
    s = serve(scenario, "--interval", "0.2", *args)
    text = metrics_when(s, ready)
    code, out = promtool("check", "metrics", stdin=text)
    # Lint findings make promtool print "<metric> <problem>" lines (and exit non-zero).
    assert (code, out) == (0, ""), f"promtool check metrics said:\n{out}\n--- on:\n{text}"


# --- a Prometheus server scraping vantrel serve -------------------------------------------------------

class Prometheus:
    def __init__(self, workdir, scrape_configs):
        self.port = free_port()
        self.log_path = os.path.join(workdir, "prometheus.log")
        config = os.path.join(workdir, "prometheus.yml")
        with open(config, "w") as f:  # JSON is YAML
            json.dump({"global": {"scrape_interval": "1s", "scrape_timeout": "900ms", "evaluation_interval": "1s"},
                       "scrape_configs": scrape_configs}, f, indent=1)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={os.path.join(workdir, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--storage.tsdb.retention.time=1h"],
            stdout=self.log, stderr=subprocess.STDOUT, cwd=workdir)
        wait_until(self.ready, "Prometheus ready", log=self.output)

    def output(self):
        with open(self.log_path) as f:
            return f.read()[-6000:]

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=5) as r:
            doc = json.load(r)
        assert doc["status"] == "success", doc
        return doc["data"]

    def ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"Prometheus exited with {self.proc.returncode}:\n{self.output()}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as r:
                return r.status == 200
        except OSError:
            return False

    def query(self, promql):
        """The instant vector of `promql` as [(labels, value)]."""
        data = self.api("/api/v1/query", query=promql)
        assert data["resultType"] == "vector", data
        return [(r["metric"], float(r["value"][1])) for r in data["result"]]

    def wait_query(self, promql, timeout=20):
        return wait_until(lambda: self.query(promql), f"a result for {promql}", timeout=timeout, log=self.output)

    def targets(self, job):
        found = [t for t in self.api("/api/v1/targets", state="active")["activeTargets"] if t["labels"]["job"] == job]
        assert len(found) == 1, found
        return found[0]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


@pytest.fixture(scope="module")
def lab():
    """One Prometheus scraping three `vantrel serve`: a plain one, one whose bridge serial needs
    escaping, and one with a token, scraped once with it and once without."""
    if PROMETHEUS is None or PROMTOOL is None:
        pytest.skip("Debian's prometheus package is not installed (scripts/setup installs it)")
    workdir = tempfile.mkdtemp(prefix="vantrel_prometheus_")
    token_file = os.path.join(workdir, "token")
    with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(TOKEN + "\n")
    servers = {}
    prometheus = None
    try:
        servers["plain"] = Served("prom_powered.json")
        servers["escaped"] = Served("prom_escaped_serial.json")
        servers["locked"] = Served("prom_powered.json", ("--token-file", token_file))

        def job(name, server, **extra):
            return {"job_name": name, "static_configs": [
                {"targets": [f"{servers[server].host}:{servers[server].port}"], "labels": {"bench": name}}], **extra}

        prometheus = Prometheus(workdir, [
            job("plain", "plain"),
            job("escaped", "escaped"),
            job("token", "locked", authorization={"credentials_file": token_file}),
            job("no_token", "locked"),
        ])
        yield prometheus
    finally:
        if prometheus is not None:
            prometheus.stop()
        for s in servers.values():
            s.stop()
            s.remove_log()
        shutil.rmtree(workdir, ignore_errors=True)


def test_prometheus_reads_the_powered_ports(lab):
    up = lab.wait_query('vantrel_up{job="plain"}')
    assert [v for _, v in up] == [1.0]
    for port, watts in (("2", 9.5), ("5", 5.5)):
        [(labels, value)] = lab.wait_query(f'vantrel_port_power_watts{{job="plain",port="{port}"}}')
        assert value == pytest.approx(watts, abs=0.2), (port, labels)
        assert (labels["bridge_serial"], labels["chip_address"], labels["bench"]) == ("PROM0001", "0x20", "plain")
    # A port with nothing plugged in draws nothing, and its power is off.
    assert lab.wait_query('vantrel_port_power_watts{job="plain",port="0"}')[0][1] == 0
    assert lab.wait_query('vantrel_port_power_enabled{job="plain",port="0"}')[0][1] == 0
    assert lab.wait_query('vantrel_port_power_enabled{job="plain",port="2"}')[0][1] == 1


def test_a_label_value_comes_back_as_the_serial_was(lab):
    [(labels, value)] = lab.wait_query('vantrel_info{job="escaped"}')
    assert labels["bridge_serial"] == ESCAPED_SERIAL
    assert (labels["bridge_kind"], labels["model"], value) == ("FT260", "PX8814", 1.0)
    [(labels, value)] = lab.wait_query('vantrel_port_power_watts{job="escaped",port="1"}')
    assert labels["bridge_serial"] == ESCAPED_SERIAL
    assert value == pytest.approx(7.0, abs=0.2)


def test_the_token_lets_prometheus_in_and_keeps_others_out(lab):
    def scraped(job):
        t = lab.targets(job)
        return t if t["health"] != "unknown" else None

    with_token = wait_until(lambda: scraped("token"), "a scrape with the token", log=lab.output)
    without = wait_until(lambda: scraped("no_token"), "a scrape without the token", log=lab.output)
    assert (with_token["health"], with_token["lastError"]) == ("up", "")
    assert without["health"] == "down"
    assert "401" in without["lastError"], without["lastError"]
    assert [v for _, v in lab.wait_query('vantrel_up{job="token"}')] == [1.0]
    # Prometheus's own series for the target says the same.
    assert [v for _, v in lab.wait_query('up{job="no_token"}')] == [0.0]
    assert lab.query('vantrel_up{job="no_token"}') == []


# --- the shipped configuration and units --------------------------------------------------------------

@needs_prometheus
def test_the_lab_scrape_configuration_is_valid(tmp_path):
    text = open(os.path.join(ROOT, "packaging", "prometheus", "vantrel-lab.yml")).read()
    # promtool wants the credentials files to exist: the same configuration with them here.
    files = sorted(set(re.findall(r"credentials_file:\s*(\S+)", text)))
    assert files, "the configuration scrapes without credentials"
    for path in files:
        local = tmp_path / os.path.basename(path)
        local.write_text(TOKEN + "\n")
        text = text.replace(path, str(local))
    config = tmp_path / "vantrel-lab.yml"
    config.write_text(text)
    code, out = promtool("check", "config", str(config))
    assert code == 0, out
    assert "SUCCESS" in out and "WARNING" not in out.upper(), out


UNITS = os.path.join(ROOT, "packaging", "systemd")


def local_unit(tmp_path, name):
    """The unit with the built program in place of the installed one (verify wants it to exist)."""
    text = open(os.path.join(UNITS, name)).read()
    assert "/usr/local/bin/vantrel " in text
    (tmp_path / name).write_text(text.replace("/usr/local/bin/vantrel ", os.environ["VANTREL_CLI"] + " "))
    return tmp_path / name


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="no systemd-analyze on this machine")
@pytest.mark.parametrize("name,verified", [
    ("vantrel-serve.service", "vantrel-serve.service"),
    ("vantrel-serve@.service", "vantrel-serve@FT0001.service"),
])
def test_systemd_verifies_the_units(tmp_path, name, verified):
    local_unit(tmp_path, name)
    r = subprocess.run(["systemd-analyze", "verify", str(tmp_path / verified)], capture_output=True, text=True, timeout=60)
    # Unknown keys and bad values are only warnings to verify: none is wanted.
    assert (r.returncode, (r.stdout + r.stderr).strip()) == (0, ""), r.stdout + r.stderr


def exec_start(path, env):
    """ExecStart= of a unit as systemd would run it, with the variables and specifiers of `env`."""
    [line] = [l for l in open(path).read().splitlines() if l.startswith("ExecStart=")]
    words = []
    for word in shlex.split(line[len("ExecStart="):]):
        if word.startswith("$") and not word.startswith("${"):
            words += env.get(word[1:], "").split()  # "$VAR" alone: split into words, none when unset
            continue
        for key, value in env.items():
            word = word.replace(key if key.startswith("%") else "${" + key + "}", value)
        words.append(word)
    return words


@pytest.mark.parametrize("name,env", [
    ("vantrel-serve.service", {}),
    ("vantrel-serve@.service", {"%I": "PROM0001", "LISTEN": "127.0.0.1:0", "OPTIONS": "--interval 0.5"}),
])
def test_the_units_command_line_serves(tmp_path, name, env):
    """The options the units pass are the program's: the command runs and asks for the token."""
    (tmp_path / "token").write_text(TOKEN + "\n")
    (tmp_path / "token").chmod(0o600)  # as systemd hands a credential over
    env = dict(env, CREDENTIALS_DIRECTORY=str(tmp_path))
    command = exec_start(local_unit(tmp_path, name), env)
    assert command[:2] == [os.environ["VANTREL_CLI"], "serve"], command
    # The unit listens on every address at 9881; here a free port on loopback.
    args = [a.replace("0.0.0.0:9881", "127.0.0.1:0") for a in command[2:]]
    s = Served("prom_powered.json", args)
    try:
        assert s.get("/metrics")[0] == 401
        text = metrics_when(s, up_with_ports, {"Authorization": f"Bearer {TOKEN}"})
        assert metric_value(text, "vantrel_up", bridge_serial="PROM0001") == 1
    finally:
        code = s.stop()
        s.remove_log()
    assert code == 0, s.stderr


# --- what a Grafana user looks for ------------------------------------------------------------------

def test_limits_modes_versions_last_read_and_the_process(serve):
    s = serve("prom_bridge_gone.json", "--interval", "0.2")
    text = metrics_when(s, up_with_ports)
    assert metric_value(text, "vantrel_port_power_limit_watts", port="2") > 0
    assert metric_value(text, "vantrel_chip_power_budget_watts") >= metric_value(text, "vantrel_port_power_limit_watts", port="2")
    # One mode per port is 1, the others 0.
    for port in range(8):
        modes = {m: metric_value(text, "vantrel_port_mode", port=port, mode=m) for m in ("off", "manual", "semi_auto", "auto")}
        assert modes == {"off": 0, "manual": 0, "semi_auto": 0, "auto": 1}, (port, modes)
    assert metric_value(text, "vantrel_build_info", version=s.json("/api/v1/info")["version"]) == 1
    assert metric_value(text, "vantrel_info", firmware_revision="0x25", model="PX8814") == 1
    read_at = metric_value(text, "vantrel_last_good_read_timestamp_seconds")
    assert abs(read_at - time.time()) < 30, read_at

    # The process collector's series, unlabelled as the client libraries give them.
    process = {line.split()[0]: float(line.split()[1]) for line in text.splitlines() if line.startswith("process_")}
    assert set(process) == {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                            "process_open_fds", "process_max_fds", "process_start_time_seconds"}, process
    assert process["process_resident_memory_bytes"] > 1 << 20
    assert process["process_virtual_memory_bytes"] >= process["process_resident_memory_bytes"]
    assert 3 <= process["process_open_fds"] <= process["process_max_fds"]
    assert abs(process["process_start_time_seconds"] - time.time()) < 120
    assert process["process_cpu_seconds_total"] >= 0

    # The bridge gone: the time of the last good read stays, so an alert can say since when.
    gone = metrics_when(s, down_after_up)
    assert metric_value(gone, "vantrel_last_good_read_timestamp_seconds") >= read_at
    assert metric_value(gone, "vantrel_port_power_limit_watts", port="2") is None


DASHBOARD = os.path.join(ROOT, "packaging", "grafana", "vantrel-lab.json")
PROMQL_WORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "and", "or", "unless", "bool", "offset"}


def metric_names(expr):
    """The metric names an expression reads: identifiers outside label matchers, strings, ranges
    and grouping clauses that are not functions or keywords."""
    expr = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)
    expr = re.sub(r"\{[^}]*\}|\[[^\]]*\]", " ", expr)
    expr = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", expr)
    names = set()
    for m in re.finditer(r"[A-Za-z_:][A-Za-z0-9_:]*", expr):
        rest = expr[m.end():].lstrip()
        if rest.startswith("(") or m.group() in PROMQL_WORDS or expr[max(0, m.start() - 1)] in "0123456789.":
            continue
        names.add(m.group())
    return names


def readme_queries():
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    table = text.split("| question | PromQL |", 1)[1].split("\n\n", 1)[0]
    return [q.replace("\\|", "|") for q in re.findall(r"\| `([^`]*(?:\\\|[^`]*)*)` \|", table)]


def test_the_grafana_dashboard_reads_only_served_metrics(serve):
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    exprs = [t["expr"] for p in dashboard["panels"] for t in p["targets"]]
    variables = [v["definition"] for v in dashboard["templating"]["list"] if v["type"] == "query"]
    used = set().union(*(metric_names(e) for e in exprs))
    used |= {m.group(1) for v in variables for m in [re.match(r"label_values\((\w+),", v)]}
    # Every metric the README's queries read has a panel.
    wanted = set().union(*(metric_names(q) for q in readme_queries()))
    assert len(readme_queries()) >= 5 and wanted <= used, (wanted - used)

    # A real exposition of a powered chip has every name the dashboard reads; `up` is Prometheus's own.
    s = serve("prom_powered.json", "--interval", "0.2")
    text = metrics_when(s, up_with_ports)
    served = {line.split("{")[0].split()[0] for line in text.splitlines() if line and not line.startswith("#")}
    assert used - {"up"} <= served, sorted(used - {"up"} - served)
    assert {"vantrel_port_power_watts", "vantrel_port_state", "vantrel_up"} <= used
