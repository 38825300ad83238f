"""Every JSON output of `vantrel` against docs/vantrel.schema.json, on the virtual board through both
bridges: a key renamed, added or retyped in the program, or an enumeration value the schema does not
list, fails here."""

import copy
import http.client
import json
import os

import jsonschema
import pytest

from conftest import SOURCE

SCHEMA_PATH = os.path.join(SOURCE, "docs", "vantrel.schema.json")
IMAGE = os.path.join(SOURCE, "tests", "bootloader", "data", "sample_image.c")

BRIDGES = ["ft260.json", "cp2112.json"]


@pytest.fixture(scope="module")
def schema():
    with open(SCHEMA_PATH) as f:
        document = json.load(f)
    jsonschema.Draft202012Validator.check_schema(document)
    return document


def check(schema, definition, document):
    """Validates against one definition, and against the whole schema as a reader would."""
    validator = jsonschema.Draft202012Validator(
        {"$ref": f"#/$defs/{definition}", "$defs": schema["$defs"]}, format_checker=jsonschema.FormatChecker())
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
    assert not errors, f"{definition}: " + "; ".join(f"{list(e.absolute_path)}: {e.message}" for e in errors[:5])
    jsonschema.validate(document, schema, cls=jsonschema.Draft202012Validator)


# (arguments, definition, "doc" for one document or "lines" for JSON lines, exit status)
OUTPUTS = [
    (["list"], "list", "doc", 0),
    (["status"], "status", "doc", 0),
    (["status", "--port", "2"], "status", "doc", 0),
    (["port", "2"], "status", "doc", 0),
    (["dump"], "dump", "doc", 0),
    (["dump", "--clear", "--quad", "1"], "dump", "doc", 0),
    (["get", "PORT1_PROBE_STATUS"], "get", "doc", 0),
    (["get", "timing.tlim", "--quad", "1"], "get", "doc", 0),
    (["get", "0x21:0x0c.detection_status"], "get", "doc", 0),
    (["get", "0x7f"], "get", "doc", 0),
    (["line", "int"], "line", "doc", 0),
    (["line", "reset"], "line", "doc", 0),
    (["set", "timing.tstart", "T_30_MS"], "set", "doc", 0),
    (["set", "POWER_ALLOCATION.PORT12_POWER_ALLOCATION", "5"], "set", "doc", 0),
    (["port", "0", "on"], "port_action", "doc", 0),
    (["port", "1", "on", "--wait", "0.1"], "port_action", "doc", 1),
    (["port", "0", "reset"], "port_action", "doc", 0),
    (["port", "1", "detect", "--wait", "0.1"], "port_action", "doc", 1),
    (["port", "0", "classify"], "port_action", "doc", 1),
    (["port", "3", "mode", "semi_auto"], "port_setting", "doc", 0),
    (["port", "3", "priority", "low"], "port_setting", "doc", 0),
    (["port", "3", "priority", "5"], "port_setting", "doc", 0),
    (["port", "3", "police", "12.5"], "port_setting", "doc", 0),
    (["power"], "power", "doc", 0),
    (["power", "--pair", "1", "--allocation", "P_90W"], "power", "doc", 0),
    (["watch", "--count", "3", "--interval", "0"], "watch_line", "lines", 0),
    (["events", "--count", "3", "--interval", "0"], "event_line", "lines", 0),
]


def parse(text, form):
    if form == "doc":
        return [json.loads(text)]
    return [json.loads(line) for line in text.splitlines()]


@pytest.mark.parametrize("bridge", BRIDGES)
@pytest.mark.parametrize("args,definition,form,status", OUTPUTS, ids=[" ".join(o[0]) for o in OUTPUTS])
def test_output_follows_the_schema(board_of, schema, bridge, args, definition, form, status):
    board = board_of(bridge)
    code, out, err = board.run(*args, "--json")
    assert code == status, err
    documents = parse(out, form)
    assert documents, "nothing printed"
    for document in documents:
        check(schema, definition, document)


def test_watch_jsonl_to_standard_output_is_the_same_lines(board_of, schema):
    code, out, err = board_of("ft260.json").run("watch", "--jsonl", "-", "--count", "2", "--interval", "0")
    assert code == 0, err
    for document in parse(out, "lines"):
        check(schema, "watch_line", document)


def test_several_chips_and_their_notes(board_of, schema):
    # The chip in its bootloader is left out with a note on standard error, itself a JSON object.
    code, out, err = board_of("three_chips.json").run("status", "--all", "--json")
    assert code == 0, err
    check(schema, "status_chips", json.loads(out))
    for line in err.splitlines():
        check(schema, "error", json.loads(line))


@pytest.mark.parametrize("bridge", ["bootloader_ft260.json", "bootloader_cp2112.json"])
def test_flash_progress_and_result(board_of, schema, bridge):
    code, out, err = board_of(bridge).run("flash", IMAGE, "--json")
    assert code == 0, err
    lines = parse(out, "lines")
    for line in lines[:-1]:
        check(schema, "flash_progress", line)
    check(schema, "flash_result", lines[-1])
    assert lines[-2]["sent"] == lines[-2]["total"]


# (arguments, kind, exit status): each error as a JSON object on standard error, with the status
# the same command has without --json.
ERRORS = [
    (["get", "NO_SUCH_REGISTER"], "lookup", 1),
    (["port", "9"], "usage", 2),
    (["port", "2", "mode", "ON"], "value", 1),
    (["port"], "usage", 2),
    (["frobnicate"], "usage", 2),
    (["status", "--address", "0x30"], "nak", 1),
    (["watch", "--interval", "never"], "usage", 2),
    (["status", "--serial", "NONE"], "connection", 1),
    (["flash", os.path.join(SOURCE, "README.md")], "flash", 1),
]


@pytest.mark.parametrize("args,kind,status", ERRORS, ids=[" ".join(e[0][:2]) for e in ERRORS])
def test_errors_are_json_objects_with_the_same_status(board_of, schema, args, kind, status):
    board = board_of("ft260.json")
    plain_status, _, plain_err = board.run(*args)
    code, out, err = board.run(*args, "--json")
    assert (plain_status, code, out) == (status, status, "")
    lines = err.splitlines()
    assert len(lines) == 1, err
    document = json.loads(lines[0])
    check(schema, "error", document)
    assert document["kind"] == kind
    # The same words as without --json, where that form is "Error: <message>".
    if plain_err.startswith("Error: "):
        assert document["error"] == plain_err.splitlines()[0][len("Error: "):]


def test_get_and_dump_name_a_register_with_the_same_keys(board_of):
    board = board_of("ft260.json")
    got = json.loads(board.run("get", "PORT3_PROBE_STATUS", "--json")[1])
    dumped = json.loads(board.run("dump", "--quad", "0", "--json")[1])
    entry = next(r for r in dumped["quads"][0]["registers"] if r["name"] == "PORT3_PROBE_STATUS")
    assert {k: got[k] for k in entry} == entry
    assert got["i2c_address"] == dumped["quads"][0]["i2c_address"]


def test_set_says_whether_the_chip_kept_the_value(board_of):
    board = board_of("ft260.json")
    kept = json.loads(board.run("set", "timing.tstart", "T_30_MS", "--json")[1])
    assert (kept["written"], kept["kept"], kept["field_value"]) == (1, True, 1)
    # The chip keeps a pair's allocation code while a port of the pair is powered (port 0 is).
    code, out, err = board.run("set", "POWER_ALLOCATION.PORT12_POWER_ALLOCATION", "5", "--json")
    assert (code, err) == (0, "")
    doc = json.loads(out)
    assert (doc["written"], doc["kept"], doc["field_value"]) == (5, False, 0)
    # Without --json it is a warning beside the value read back.
    code, out, err = board.run("set", "POWER_ALLOCATION.PORT12_POWER_ALLOCATION", "5")
    assert (code, out.splitlines()[0], err) == (0, "POWER_ALLOCATION.PORT12_POWER_ALLOCATION = 0", "Warning: wrote 5, the chip reads back 0\n")


# Drift the schema must catch: each change to a real status document makes it invalid.
DRIFTS = [
    ("a key renamed", lambda d: d["ports"][0].update(state=d["ports"][0].pop("powered"))),
    ("a key added", lambda d: d.update(uptime_s=1)),
    ("a value retyped", lambda d: d.update(i2c_address="0x20")),
    ("a name outside the vocabulary", lambda d: d["ports"][0].update(detection="VALID")),
    ("a key dropped", lambda d: d["ports"][0].pop("class")),
]


@pytest.mark.parametrize("what,drift", DRIFTS, ids=[d[0] for d in DRIFTS])
def test_the_schema_refuses_a_drifted_document(board_of, schema, what, drift):
    document = json.loads(board_of("ft260.json").run("status", "--json")[1])
    check(schema, "status", document)
    drifted = copy.deepcopy(document)
    drift(drifted)
    with pytest.raises(AssertionError):
        check(schema, "status", drifted)


def sse_data(host, port, path, wanted, count):
    """The data of the first `count` server-sent events named `wanted` on `path`, parsed."""
    conn = http.client.HTTPConnection(host, port, timeout=60)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        assert response.status == 200
        found, name = [], None
        while len(found) < count:
            line = response.readline().decode()
            assert line, "the stream ended"
            line = line.rstrip("\n")
            if line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: ") and name == wanted:
                found.append(json.loads(line[len("data: "):]))
        return found
    finally:
        conn.close()


@pytest.fixture
def served(board_of):
    board = board_of("ft260.json")
    proc = board.start("serve", "--listen", "127.0.0.1:0", "--interval", "0.2")
    line = proc.stdout.readline()
    assert "listening on http://" in line, line + proc.stderr.read()
    host, port = line.split("listening on http://", 1)[1].strip().rstrip("/").rsplit(":", 1)
    yield host, int(port)
    proc.terminate()
    proc.communicate(timeout=60)


def get_json(host, port, path):
    conn = http.client.HTTPConnection(host, port, timeout=60)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, json.loads(response.read())
    finally:
        conn.close()


def test_serve_api_follows_the_schema(served, schema):
    host, port = served
    # The first pass's events come with the first sample.
    samples = sse_data(host, port, "/api/v1/samples", "sample", 2)
    for sample in samples:
        check(schema, "serve_sample", sample)
    for path, definition in [("/api/v1/info", "serve_info"), ("/api/v1/status", "status"),
                             ("/api/v1/events/recent", "serve_events_recent"), ("/api/v1/history", "serve_history"),
                             ("/api/v1/no/such/thing", "serve_http_error")]:
        status, document = get_json(host, port, path)
        assert status == (404 if "no/such" in path else 200), path
        check(schema, definition, document)
    status, recent = get_json(host, port, "/api/v1/events/recent")
    assert recent, "no event in the first passes"
    for event in sse_data(host, port, "/api/v1/events?after=0", "chip", min(3, len(recent))):
        check(schema, "serve_event", event)
