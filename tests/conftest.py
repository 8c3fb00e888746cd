"""Shared fixtures: a host profiler object as the native module sees it, and
helpers that run code under the profiler and decode the trace document."""

import asyncio
import collections
import enum
import http.client
import http.server
import logging
import os
import pty
import select
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request
from contextlib import contextmanager

import msgpack
import pytest

from zelm.serialize import values


class HostProfiler:
    """The smallest host object register_profiler accepts."""

    def __init__(self, config=None, db_path="traces.sqlite3", one_trace_per_test=False,
                 trace_id="trc_01KC0000000000000000000000", source="tests"):
        self.config = {} if config is None else config
        self.db_path = db_path
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = trace_id
        self.source = source

    def __call__(self, *args, **kwargs):
        raise AssertionError("the native module never calls the host object")


TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
# The run against the sanitizer build preloads AddressSanitizer's runtime.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def python_environment(env=None):
    """This process's environment with ``env``'s changes (a value of None
    removes the variable) and this directory importable, so that scripts can
    take their host object from here: ``from conftest import HostProfiler``.
    A PYTHONPATH in ``env`` comes first, before this directory."""
    changes = dict(env or {})
    result = dict(os.environ)
    path = [changes.pop("PYTHONPATH", None), TESTS_DIR, result.get("PYTHONPATH")]
    for name, value in changes.items():
        if value is None:
            result.pop(name, None)
        else:
            result[name] = value
    result["PYTHONPATH"] = os.pathsep.join(filter(None, path))
    return result


def run_python(*args, interpreter=sys.executable, env=None, cwd=None, timeout=120, check=False):
    """Runs ``interpreter *args`` to its end in a subprocess, in the
    environment python_environment(env) gives, bounded in time; returns the
    completed process with its text output."""
    return subprocess.run([interpreter, *map(str, args)], env=python_environment(env), cwd=cwd,
                          timeout=timeout, check=check, capture_output=True, text=True)


def run_pytest(directory, *args, timeout=300):
    """pytest *args in a subprocess in ``directory``, as run_python runs it,
    with plugin autoloading off and zelm's plugin named: the run does not
    depend on which pytest plugins this machine has (pytest's own, logging
    capture included, stay on)."""
    return run_python("-m", "pytest", "-p", "zelm.pytest_plugin", "-p", "no:cacheprovider", *args,
                      cwd=directory, env={"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}, timeout=timeout)


def write_files(root, files):
    """Writes {path relative to root: text} under ``root``, each text
    dedented, making the directories."""
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


def start_python(*args, env=None, cwd=None, stderr=subprocess.PIPE):
    """Starts this interpreter on ``args`` as run_python would, for a test
    that talks to the process while it runs: its text stdout is a pipe,
    stderr goes where ``stderr`` says. The caller ends and waits for it."""
    return subprocess.Popen([sys.executable, *map(str, args)], env=python_environment(env), cwd=cwd,
                            stdout=subprocess.PIPE, stderr=stderr, text=True)


def run_python_on_a_terminal(*args, cwd=None, timeout=120):
    """Runs this interpreter on ``args`` as run_python does, but with its
    stderr a pseudo-terminal; returns (exit status, what it wrote there,
    where the terminal shows each newline as "\\r\\n")."""
    leader, follower = pty.openpty()
    try:
        child = subprocess.Popen([sys.executable, *map(str, args)], env=python_environment(), cwd=cwd,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower)
    finally:
        os.close(follower)
    written = bytearray()
    deadline = time.monotonic() + timeout
    try:
        while select.select([leader], [], [], max(0.0, deadline - time.monotonic()))[0]:
            try:
                data = os.read(leader, 65536)
            except OSError:  # EIO: the child's end is closed
                break
            if not data:
                break
            written += data
        else:
            child.kill()
    finally:
        os.close(leader)
    return child.wait(timeout), written.decode()


LOCK_HOLDER = """\
import sqlite3, sys, time
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(600)
"""


@contextmanager
def locked_database(db_path):
    """Inside the block another process holds an exclusive lock on the
    SQLite database at ``db_path`` (made if missing), as a program reading
    or writing it at length would."""
    holder = start_python("-c", LOCK_HOLDER, db_path)
    try:
        assert holder.stdout.readline() == "locked\n", holder.stderr.read()
        yield
    finally:
        holder.kill()
        holder.communicate()


def traced(native, host, fn):
    """Runs fn with host's native profiler recording on this thread (and on
    threads it starts, when configured) and returns the trace document."""
    native.register_profiler(host)
    try:
        fn()
    finally:
        native.register_noop_profiler()
        threading.setprofile(None)
    return host.rust_profiler.build_trace()


def decode(document):
    """The document as the trace reader decodes it (reprs, tuples and dicts
    with keys other than text read back, see zelm.values)."""
    return values.unpackb(document)


def raw_slot(index):
    """A stand-in for the bytes ``pack_with_raw`` puts in its place."""
    return msgpack.ExtType(127, bytes([index]))


def pack_with_raw(value, *raws):
    """msgpack.packb(value) with raws[i] written, unchecked, where value
    holds raw_slot(i): how a test writes what no packer would, such as the
    bad records of traces recorded before values were checked."""
    packed = msgpack.packb(value)
    for index, raw in enumerate(raws):
        slot = msgpack.packb(raw_slot(index))
        assert packed.count(slot) == 1
        packed = packed.replace(slot, raw)
    return packed


def all_records(doc):
    """Every record of a decoded document: main buffer first, then per thread."""
    records = list(doc["frames_of_interest"])
    for thread_records in doc["frames"].values():
        records.extend(thread_records)
    return records


def frame_records(doc, co_name=None):
    return [r for r in all_records(doc)
            if r.get("type") == "frame" and (co_name is None or r["co_name"] == co_name)]


def recorded_events(doc, co_name):
    return [record["event"] for record in frame_records(doc, co_name)]


def plugin_records(doc, record_type=None):
    """The records plugins made (of ``record_type`` only, if given)."""
    return [r for r in all_records(doc)
            if r["type"] != "frame" and (record_type is None or r["type"] == record_type)]


def echo(value):
    """A function to profile: its records (co_name "echo", in conftest.py)
    carry the value as argument and return value."""
    return value


# A plugin definition entry given this value is left out of the definition.
REMOVED = object()


def plugin_definition(co_name, **fields):
    """A valid plugin definition for the functions named ``co_name`` in any
    file, making records of types "<co_name>_call" and "<co_name>_return";
    ``fields`` add or replace entries, and an entry given REMOVED is left out."""
    result = {"co_names": [co_name], "path_fragment": "", "call_type": f"{co_name}_call",
              "return_type": f"{co_name}_return", **fields}
    return {key: value for key, value in result.items() if value is not REMOVED}


@pytest.fixture
def native():
    module = pytest.importorskip("zelm._zelm")
    yield module
    module.register_noop_profiler()
    threading.setprofile(None)


@pytest.fixture
def db_path(tmp_path):
    """A database path, as text, in the test's own directory."""
    return str(tmp_path / "traces.sqlite3")


@pytest.fixture
def make_host(db_path):
    def make(**kwargs):
        kwargs.setdefault("db_path", db_path)
        return HostProfiler(**kwargs)
    return make


@pytest.fixture
def profile_raw(native, make_host):
    """profile_raw(fn, **host_kwargs) runs fn under a new profiler and returns
    (document bytes, host object), for checks on the exact encoding."""
    def run(fn, **host_kwargs):
        host = make_host(**host_kwargs)
        return traced(native, host, fn), host
    return run


@pytest.fixture
def profile(profile_raw):
    """profile(fn, **host_kwargs) runs fn under a new profiler and returns
    (decoded document, host object)."""
    def run(fn, **host_kwargs):
        document, host = profile_raw(fn, **host_kwargs)
        return decode(document), host
    return run


@pytest.fixture
def plugin_definitions(monkeypatch):
    """plugin_definitions(*definitions) makes profilers registered afterwards
    load exactly these plugin definitions."""
    def install(*definitions):
        monkeypatch.setattr("zelm.plugins.load_plugin_data", lambda config: list(definitions))
    return install


class SaveCalls(list):
    """Calls of the replaced save function as (args, kwargs); while `error`
    is set, each call raises it after being noted."""
    error = None


@pytest.fixture
def saved_traces(monkeypatch):
    calls = SaveCalls()

    def save_trace_in_sqlite(*args, **kwargs):
        calls.append((args, kwargs))
        if calls.error is not None:
            raise calls.error

    monkeypatch.setattr("zelm.db.save_trace_in_sqlite", save_trace_in_sqlite)
    return calls


@pytest.fixture
def full_repr():
    """Every object's __repr__ is called during the test, as with `--repr full`."""
    from zelm.serialize import set_repr_mode

    previous = set_repr_mode("full")
    yield
    set_repr_mode(previous)


@pytest.fixture
def zelm_warnings(caplog):
    """zelm_warnings() lists the log records written to logger "zelm" so far."""
    caplog.set_level(logging.WARNING, logger="zelm")
    return lambda: [record for record in caplog.records if record.name == "zelm"]


# Subclasses of builtins, which the serializer shows by their repr.
class Text(str):
    pass


class Number(int):
    pass


class Colour(enum.IntEnum):
    RED = 1


Point = collections.namedtuple("Point", "x y")


class _BoolScalar:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


# Stands in for numpy's boolean scalar, which the native module recognises by
# its type name alone. A BaseException as the value makes the truth test raise.
FakeNumpyBool = type("numpy.bool_", (_BoolScalar,), {})
# The same scalar as numpy 2 names it.
FakeNumpy2Bool = type("numpy.bool", (_BoolScalar,), {})


# ---- HTTP: a local server and one exchange through each client ----


class ReplyingHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.reply()

    def do_POST(self):
        self.reply()

    def reply(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/drop":
            # No response at all: the client sees the connection close.
            self.close_connection = True
            return
        self.send_response(201)
        self.send_header("X-Reply", "yes")
        self.send_header("Set-Cookie", "a=1")
        self.send_header("Set-Cookie", "b=2")
        self.send_header("Content-Length", "4")
        self.end_headers()
        self.wfile.write(b"done")

    def log_message(self, format, *args):
        pass


@contextmanager
def local_http_server(lifetime=30.0):
    """An HTTP server on an ephemeral port of 127.0.0.1, serving in a thread
    until the block ends or ``lifetime`` seconds have passed."""
    server = http.server.HTTPServer(("127.0.0.1", 0), ReplyingHandler)
    server.timeout = 0.05
    stop = threading.Event()
    deadline = time.monotonic() + lifetime

    def serve():
        while not stop.is_set() and time.monotonic() < deadline:
            server.handle_request()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        stop.set()
        thread.join(timeout=10)
        server.server_close()


def refused_url():
    """http://127.0.0.1:PORT of a port that nothing listens on (just freed)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}"


# The credentials an exchange sends, which no record may keep.
SECRET_HEADERS = {"Authorization": "Bearer s3cret", "Cookie": "session=s3cret"}


def _http_client(base_url, refused):
    port = int(base_url.rsplit(":", 1)[1])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request("POST", "/items", body=b"abc", headers=SECRET_HEADERS)
    assert connection.getresponse().read() == b"done"
    connection.close()
    connection = http.client.HTTPConnection("127.0.0.1", int(refused.rsplit(":", 1)[1]), timeout=10)
    try:
        connection.request("GET", "/down")
    except ConnectionRefusedError:
        pass


def _urllib_request(base_url, refused):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    request = urllib.request.Request(base_url + "/items", data=b"abc", headers=SECRET_HEADERS, method="POST")
    with opener.open(request, timeout=10) as reply:
        assert reply.read() == b"done"
    try:
        opener.open(refused + "/down", timeout=10)
    except urllib.error.URLError:
        pass


def _urllib3(base_url, refused):
    import urllib3

    with urllib3.PoolManager() as pool:
        assert pool.request("POST", base_url + "/items", body=b"abc", headers=SECRET_HEADERS).data == b"done"
        try:
            pool.request("GET", refused + "/down", retries=False)
        except Exception as error:  # urllib3 1.x raises the error itself, 2.x a NewConnectionError
            assert "refused" in str(error)


def _post_then_refused_get(session, base_url, refused, connect_error, **body):
    assert session.post(base_url + "/items", headers=SECRET_HEADERS, **body).content == b"done"
    try:
        session.get(refused + "/down")
    except connect_error:
        pass


def _requests(base_url, refused):
    import requests

    with requests.Session() as session:
        session.trust_env = False
        _post_then_refused_get(session, base_url, refused, requests.ConnectionError, data=b"abc")


def _httpx(base_url, refused):
    import httpx

    with httpx.Client(trust_env=False) as client:
        _post_then_refused_get(client, base_url, refused, httpx.ConnectError, content=b"abc")


def _httpx_async(base_url, refused):
    import httpx

    async def exchange():
        async with httpx.AsyncClient(trust_env=False) as client:
            response = await client.post(base_url + "/items", content=b"abc", headers=SECRET_HEADERS)
            assert response.content == b"done"
            try:
                await client.get(refused + "/down")
            except httpx.ConnectError:
                pass

    asyncio.run(exchange())


# Client name -> function(base_url, refused_url) that POSTs b"abc" with
# SECRET_HEADERS to base_url + "/items" (ReplyingHandler answers 201 with a
# 4-byte body), then GETs refused_url + "/down", whose connection is refused.
HTTP_EXCHANGES = {
    "http.client": _http_client,
    "urllib.request": _urllib_request,
    "urllib3": _urllib3,
    "requests": _requests,
    "httpx": _httpx,
    "httpx-async": _httpx_async,
}


# ---- the trace viewer ----

EXAMPLE_PROGRAM = os.path.join(os.path.dirname(TESTS_DIR), "examples", "shop_app.py")


def record_example(db_path):
    """Runs the shipped example under `zelm run`, saving into db_path;
    returns the trace id."""
    return record_program(db_path, EXAMPLE_PROGRAM)


def record_program(db_path, program):
    """Runs the Python file ``program`` under `zelm run`, saving into
    db_path; returns the trace id."""
    result = run_python("-m", "zelm", "run", "--db", db_path, program)
    assert result.returncode == 0, result.stderr
    return result.stderr.split("zelm: saved trace ", 1)[1].split(":", 1)[0]


# A recursive function called on two paths and a slow leaf: where the time
# went is known in advance, the sleeps outweighing the rest (fib's 18
# leaves sleep 18 ms in all, the slow leaf 250 ms: a loaded machine's
# oversleeping of each short sleep does not turn the order round).
RECURSIVE_PROGRAM = """\
import time


def fib(n):
    if n < 2:
        time.sleep(0.001)
        return n
    return fib(n - 1) + fib(n - 2)


def slow_leaf():
    time.sleep(0.25)


def main():
    fib(6)
    slow_leaf()
    fib(4)


main()
"""


@pytest.fixture(scope="session")
def recursive_trace(tmp_path_factory):
    """(database, trace id) of RECURSIVE_PROGRAM's run under `zelm run`."""
    folder = tmp_path_factory.mktemp("recursive")
    program = folder / "recursive.py"
    program.write_text(RECURSIVE_PROGRAM)
    db_path = folder / "traces.sqlite3"
    return db_path, record_program(db_path, program)


@pytest.fixture(scope="module")
def recursive_viewer(recursive_trace):
    """The viewer's server on RECURSIVE_PROGRAM's trace, ids {"recursive": its id}."""
    db_path, trace_id = recursive_trace
    with running_viewer(db_path) as server:
        server.ids = {"recursive": trace_id}
        yield server


def function_figures(trace):
    """The per-function figures of ``trace`` (a zelm.trace.Trace) worked
    out from its call tree, keyed by (qualified name, file): calls, the
    calls inside no other call of the same function, their total and
    longest duration, and the self times (duration less the child calls')."""
    from zelm.trace import Call

    figures = {}

    def visit(node, open_functions):
        key = (node.name, node.location.rpartition(":")[0])
        entry = figures.setdefault(key, {"calls": 0, "outermost": 0, "total": 0.0, "max": 0.0, "self": 0.0})
        entry["calls"] += 1
        children = [child for child in node.children if isinstance(child, Call)]
        entry["self"] += max(0.0, node.duration - sum(child.duration for child in children))
        if key not in open_functions:
            entry["outermost"] += 1
            entry["total"] += node.duration
            entry["max"] = max(entry["max"], node.duration)
        for child in children:
            visit(child, open_functions | {key})

    for thread in trace.threads:
        for root in thread.roots:
            if isinstance(root, Call):
                visit(root, frozenset())
    return figures


# A test that fails inside parse("two") (line 2), called through total();
# before that parse("x") raised too, caught in tolerant().
FAILING_TEST = """\
def parse(text):
    return int(text)


def total(texts):
    return parse(texts[0]) + parse(texts[1])


def tolerant(text):
    try:
        return parse(text)
    except ValueError:
        return 0


def test_total():
    assert tolerant("x") == 0
    assert total(["1", "two"]) == 3
"""


def record_failing_test(directory, db_path):
    """Runs FAILING_TEST as test_total.py in ``directory`` under pytest
    --zelm, saving into db_path; returns its trace id."""
    (directory / "test_total.py").write_text(FAILING_TEST)
    result = run_pytest(directory, "--zelm", "--zelm-db", db_path, "-q")
    assert result.returncode == 1, result.stdout + result.stderr
    from zelm import store

    [trace_id] = [entry.trace_id for entry in store.list_traces(db_path)
                  if entry.test == {"nodeid": "test_total.py::test_total", "outcome": "failed"}]
    return trace_id


@contextmanager
def running_viewer(db_path):
    """The viewer's server on a free port of 127.0.0.1, serving from a thread."""
    from zelm.view.server import ViewerServer

    server = ViewerServer(db_path)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


# ---- a database of every kind of trace the readers meet ----

# One program that logs, fetches over HTTP (the port is its first
# argument), raises and catches, runs threads, generators and coroutines
# awaited several times, passes values of every kind, and leaves a thread
# blocked in a call when it ends (an unfinished call).
VARIED_PROGRAM = """\
import asyncio
import logging
import sys
import threading
import time
import urllib.request

logging.basicConfig(level=logging.INFO, stream=sys.stdout)
log = logging.getLogger("varied")


def fetch(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}") as reply:
        return reply.read()


def parse(text):
    return int(text)


def tolerant(text):
    try:
        return parse(text)
    except ValueError as error:
        log.warning("not a number: %r", text)
        return error


def countdown(n):
    while n:
        yield n
        n -= 1


async def tick(name, times):
    for _ in range(times):
        await asyncio.sleep(0)
    return name


async def ticks():
    return await asyncio.gather(tick("a", 3), tick("b", 2))


def kinds(text, pair, odd, nested, raw):
    return {"text": text, "pair": pair, 3: None, "nan": float("nan"), "raw": raw, "nested": nested}


def stuck(ready):
    ready.set()
    time.sleep(3600)


def worker(port):
    log.info("worker fetching")
    fetch(port, "/items?page=2")
    return tolerant("7")


def main(port):
    kinds("C:\\\\dir\\\\ say \\"hi\\" \\U0001f600 \\udc80", (1, "two"), {(1, 2): "tuple key"}, [[[1]], {"a": {"b": 1}}],
          b"\\x00\\xff")
    tolerant("x")
    sum(countdown(4))
    asyncio.run(ticks())
    thread = threading.Thread(target=worker, args=(port,), name="worker")
    thread.start()
    thread.join()
    ready = threading.Event()
    threading.Thread(target=stuck, args=(ready,), name="stuck", daemon=True).start()
    ready.wait()
    return fetch(port, "/done")


main(int(sys.argv[1]))
"""

# zelm.web's middleware around a WSGI application that logs and fails one
# request of two.
VARIED_WEB_PROGRAM = """\
import io
import logging
import sys
import wsgiref.util

from zelm.web import WSGIMiddleware, flush


def app(environ, start_response):
    logging.getLogger("app").warning("serving %s", environ["PATH_INFO"])
    if environ["PATH_INFO"] == "/fail":
        raise LookupError("from the app")
    start_response("200 OK", [("Content-Type", "text/plain"), ("Set-Cookie", "session=secret")])
    return [b"hello"]


middleware = WSGIMiddleware(app, db=sys.argv[1])
for path in ("/hello", "/fail"):
    environ = {"PATH_INFO": path, "QUERY_STRING": "a=1", "wsgi.input": io.BytesIO()}
    wsgiref.util.setup_testing_defaults(environ)
    try:
        body = middleware(environ, lambda status, headers, exc_info=None: None)
        b"".join(body)
        body.close()
    except LookupError:
        pass
flush()
"""

# zelm.enabled() around a program that forks two children, each saving a
# trace of its own that names this one as its parent.
VARIED_FORKING_PROGRAM = """\
import os
import sys

import zelm


def in_child(number):
    return number * 2


def fork_children():
    children = []
    for number in range(2):
        pid = os.fork()
        if pid == 0:
            in_child(number)
            return
        children.append(pid)
    for pid in children:
        os.waitpid(pid, 0)


with zelm.enabled(db_path=sys.argv[1]):
    fork_children()
"""


VARIED_TRACES = ("full", "cut", "failed test", "web GET /hello", "web GET /fail", "forking parent", "forked child",
                 "chunked", "in parts")


def build_varied_database(directory):
    """A database in ``directory`` holding every kind of trace: VARIED_PROGRAM
    in full and cut by a small budget, a failing test's trace from pytest
    --zelm, the traces of zelm.web's requests, a forking program's with its
    children's, another run of VARIED_PROGRAM stored in chunks and again
    saved in two parts. Returns its path and {VARIED_TRACES name: trace id}."""
    from zelm import store
    from zelm.store import sqlite as sqlite_store

    db_path = str(directory / "varied.sqlite3")
    (directory / "varied.py").write_text(VARIED_PROGRAM)
    (directory / "web.py").write_text(VARIED_WEB_PROGRAM)
    (directory / "forking.py").write_text(VARIED_FORKING_PROGRAM)
    scratch_db = str(directory / "scratch.sqlite3")
    with local_http_server() as port:
        for into, budget in ((db_path, "none"), (db_path, "4k"), (scratch_db, "none")):
            result = run_python("-m", "zelm", "run", "--db", into, "--trace-budget", budget, "varied.py", str(port),
                                cwd=directory)
            assert result.returncode == 0, result.stderr
    (directory / "test_total.py").write_text(FAILING_TEST)
    result = run_pytest(directory, "--zelm", "--zelm-db", db_path, "-q")
    assert result.returncode == 1, result.stdout + result.stderr
    for program in ("web.py", "forking.py"):
        result = run_python(program, db_path, cwd=directory)
        assert result.returncode == 0, result.stderr
    [copied] = store.list_traces(scratch_db)
    document = store.load_trace(scratch_db, copied.trace_id)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(sqlite_store, "CHUNK_BYTES", 1000)
        store.save_trace_in_sqlite(db_path, copied.trace_id, timeout=5, msgpack=document)
    for part in split_document(document, "trc_in_parts"):
        store.save_trace_in_sqlite(db_path, "trc_in_parts", timeout=5, msgpack=part)
    named = {"chunked": copied.trace_id, "in parts": "trc_in_parts"}
    for entry in reversed(store.list_traces(db_path)):
        if entry.source == "varied.py" and entry.trace_id not in named.values():
            named["cut" if entry.dropped_events else "full"] = entry.trace_id
        elif entry.test is not None:
            named["failed test"] = entry.trace_id
        elif entry.source.startswith("GET "):
            named["web " + entry.source] = entry.trace_id
        elif entry.source == "python":
            named["forked child" if entry.parent_trace_id else "forking parent"] = entry.trace_id
    return db_path, named


def split_document(data, trace_id):
    """The trace document ``data`` as the two documents a trace saved twice
    is stored as: each record array's first half, then the rest, the facts
    of the run in both."""
    raw = msgpack.unpackb(data, raw=False, strict_map_key=False, unicode_errors="surrogatepass")
    facts = {key: value for key, value in raw.items() if key not in ("frames", "frames_of_interest")}
    facts["trace_id"] = trace_id
    halves = []
    for half in (0, 1):
        def cut(records):
            middle = len(records) // 2
            return records[:middle] if half == 0 else records[middle:]

        halves.append(msgpack.packb({**facts, "frames_of_interest": cut(raw["frames_of_interest"]),
                                     "frames": {key: cut(records) for key, records in raw["frames"].items()}},
                                    unicode_errors="surrogatepass"))
    return halves


# ---- a PostgreSQL server of the tests' own ----

# Set (make test sets it) to fail, not skip, the PostgreSQL tests where the
# server's programs are missing.
REQUIRE_POSTGRES = bool(os.environ.get("ZELM_REQUIRE_POSTGRES"))
# The unprivileged user the server runs as when the tests run as root
# (initdb refuses root).
POSTGRES_OS_USER = "zelmtest"
POSTGRES_USER = "zelm"
# Checked for in the output of the tests that use it: it must never show.
POSTGRES_PASSWORD = "pw-Zq81-never-shown"


def postgres_programs():
    """The directory of the newest installed PostgreSQL's initdb and
    pg_ctl, or None."""
    import glob

    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda path: int(path.split("/")[-3]) if path.split("/")[-3].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else None


class PostgresCluster:
    """A server made with initdb in a temporary directory, on a free
    loopback port and a socket in that directory; a password is needed
    over TCP. Unless ``durable``, it does not wait for the disk (fsync off):
    the tests do not lose power."""

    def __init__(self, programs, durable=False):
        import tempfile

        self.programs = programs
        self.durable = durable
        self.user = _postgres_os_user()
        self.directory = tempfile.mkdtemp(prefix="zelm-postgres-")
        self.data = os.path.join(self.directory, "data")
        if self.user is not None:
            import pwd

            entry = pwd.getpwnam(self.user)
            os.chown(self.directory, entry.pw_uid, entry.pw_gid)
        password_file = os.path.join(self.directory, "password")
        with open(password_file, "w") as file:
            file.write(POSTGRES_PASSWORD + "\n")
        if self.user is not None:
            os.chown(password_file, entry.pw_uid, entry.pw_gid)
        self._run("initdb", "-D", self.data, "-U", POSTGRES_USER, f"--pwfile={password_file}",
                  "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.url = f"postgresql://{POSTGRES_USER}:{POSTGRES_PASSWORD}@127.0.0.1:{self.port}/postgres"
        self.start()

    def _run(self, program, *args):
        # The server is no test subject: the sanitizer run's preloaded runtime stays out of it.
        env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        subprocess.run([os.path.join(self.programs, program), *args], user=self.user, check=True,
                       capture_output=True, timeout=120, cwd=self.directory, env=env)

    def start(self):
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.directory} -c max_connections=50"
                   + ("" if self.durable else " -c fsync=off"))
        self._run("pg_ctl", "-D", self.data, "-o", options, "-l", os.path.join(self.directory, "log"), "-w", "start")

    def stop(self):
        self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")

    def database_url(self, name):
        return self.url.rsplit("/", 1)[0] + "/" + name

    def execute(self, statement):
        """Run ``statement`` outside any transaction, as the server's superuser."""
        import psycopg

        with psycopg.connect(self.url, autocommit=True) as connection:
            connection.execute(statement)

    def remove(self):
        import shutil

        try:
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
        except subprocess.CalledProcessError:
            pass  # stopped already
        shutil.rmtree(self.directory, ignore_errors=True)


def _postgres_os_user():
    """None when not root; else the user the server runs as, made when missing."""
    if os.geteuid() != 0:
        return None
    import pwd

    try:
        pwd.getpwnam(POSTGRES_OS_USER)
    except KeyError:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        POSTGRES_OS_USER], check=True, capture_output=True)
    return POSTGRES_OS_USER


@pytest.fixture(scope="session")
def postgres_cluster():
    programs = postgres_programs()
    if programs is None:
        if REQUIRE_POSTGRES:
            pytest.fail("ZELM_REQUIRE_POSTGRES is set but PostgreSQL is not installed (/usr/lib/postgresql/*/bin)")
        pytest.skip("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb): apt-get install postgresql")
    cluster = PostgresCluster(programs)
    try:
        yield cluster
    finally:
        cluster.remove()


_databases_made = iter(range(1, 1_000_000))


@pytest.fixture
def postgres_url(postgres_cluster):
    """The URL, password included, of a new empty database on the tests' server."""
    name = f"zelm_test_{next(_databases_made)}"
    postgres_cluster.execute(f"CREATE DATABASE {name}")
    yield postgres_cluster.database_url(name)
    postgres_cluster.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.fixture(params=["sqlite", "postgresql"])
def store_url(request, tmp_path):
    """A database of each kind: a SQLite file's path, and a PostgreSQL URL."""
    if request.param == "sqlite":
        return str(tmp_path / "traces.sqlite3")
    return request.getfixturevalue("postgres_url")
