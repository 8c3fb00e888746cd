"""The store on PostgreSQL beside SQLite: the same rows, listings and
commands on both (store_url runs a case on each), saves from many processes
at once, a server that is down when a trace is saved, `zelm copy` between
the two, and a password that never shows."""

import io
import json
import os
import sqlite3
import sys

import pytest
from conftest import POSTGRES_PASSWORD, run_pytest, run_python, start_python
from test_child_processes import startup_env  # noqa: F401  (a fixture)
from test_store_commands import TRACES

from zelm import store
from zelm.cli.main import main
from zelm.store import location
from zelm.store import sqlite as sqlite_store

PROGRAM = """
def double(value):
    return value * 2

print(double(21))
"""


@pytest.fixture
def small_chunks(monkeypatch):
    """Documents stored in chunks of 1,000 bytes, so that a chunked one is small."""
    monkeypatch.setattr(sqlite_store, "CHUNK_BYTES", 1000)
    monkeypatch.setattr(sqlite_store, "_FEED_BYTES", 777)


def save_all(db, traces=TRACES):
    """Save each of ``traces`` (test_store_commands.Saved), oldest first;
    return {trace id: its documents}."""
    documents = {}
    for saved in traces:
        documents[saved.trace_id] = [saved.document() for _ in range(saved.parts)]
        for part in documents[saved.trace_id]:
            store.save_trace_in_sqlite(db, saved.trace_id, timeout=5, msgpack=part)
    return documents


def chunk_count(db):
    """Rows of the chunk table."""
    if location.is_postgresql(db):
        import psycopg

        with psycopg.connect(location.connection_url(db)) as connection:
            return connection.execute("SELECT count(*) FROM zelm_trace_chunks").fetchone()[0]
    with sqlite3.connect(db) as connection:
        return connection.execute("SELECT count(*) FROM trace_chunks").fetchone()[0]


@pytest.fixture
def zelm(capsys):
    """Runs the command line in this process: (status, stdout, stderr),
    checked to show no password."""

    def run(*args):
        status = main([str(arg) for arg in args])
        out, err = capsys.readouterr()
        assert POSTGRES_PASSWORD not in out + err
        return status, out, err

    return run


def test_saved_traces_list_and_load_back_byte_for_byte(store_url, small_chunks):
    documents = save_all(store_url)
    listed = store.list_traces(store_url)
    # Newest first, every part of each trace.
    assert [entry.trace_id for entry in listed] == [saved.trace_id for saved in reversed(TRACES)
                                                   for _ in range(saved.parts)]
    assert chunk_count(store_url) > 40  # the chunked ones are stored in many rows
    by_id = {entry.trace_id: entry for entry in listed}
    assert by_id["old_fail"].test == {"nodeid": "tests/test_old_fail.py::test_it", "outcome": "failed"}
    assert by_id["new_app"].source == "app.py"
    assert (by_id["new_app"].started, by_id["new_app"].ended) == (1.0, 2.0)
    assert by_id["new_app"].working_directory == os.getcwd()
    for trace_id, parts in documents.items():
        assert store.load_trace_documents(store_url, trace_id) == parts
        assert store.load_trace(store_url, trace_id) == parts[-1]
    assert store.load_trace(store_url, "no_such_trace") is None
    assert store.list_traces(store_url, trace_id="mid_bench")[0].size_bytes == len(documents["mid_bench"][0])


def test_a_database_not_made_yet_lists_nothing(store_url, zelm):
    status, out, _ = zelm("list", "--db", store_url)
    assert status == 0
    assert out.startswith("no traces")
    assert zelm("list", "--db", store_url, "--format", "json")[1] == "[]\n"


@pytest.mark.parametrize("command, left", [
    (["delete", "old_app", "mid_bench"], {"old_pass", "old_fail", "new_pass", "new_app"}),
    (["prune", "--keep", "2"], {"new_pass", "new_app"}),
    (["prune", "--passed"], {"old_app", "old_fail", "mid_bench", "new_app"}),
])
def test_delete_and_prune_remove_every_part_and_chunk(store_url, small_chunks, zelm, command, left):
    save_all(store_url)
    status, _, err = zelm(*command, "--db", store_url)
    assert status == 0, err
    assert {entry.trace_id for entry in store.list_traces(store_url)} == left
    chunked = [saved for saved in TRACES if saved.chunked and saved.trace_id in left]
    assert (chunk_count(store_url) > 0) == bool(chunked)


def test_a_program_run_into_a_url_shows_exports_and_counts(store_url, tmp_path, zelm):
    (tmp_path / "program.py").write_text(PROGRAM)
    ran = run_python("-m", "zelm", "run", "--db", store_url, "program.py", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert POSTGRES_PASSWORD not in ran.stdout + ran.stderr
    assert "zelm: saved trace trc_" in ran.stderr
    (entry,) = store.list_traces(store_url)
    status, out, _ = zelm("show", "latest", "--db", store_url)
    assert status == 0 and "double" in out and "42" in out
    status, out, _ = zelm("export", entry.trace_id, "--format", "json", "--db", store_url)
    assert json.loads(out)["trace_id"] == entry.trace_id
    status, out, _ = zelm("stats", "latest", "--format", "json", "--db", store_url)
    assert any(row["qualname"] == "__main__.double" for row in json.loads(out))


SAVER = """
import sys
from zelm import store
url, worker = sys.argv[1], sys.argv[2]
for number in range(5):
    trace_id = f"trc_{worker}_{number}"
    store.save_trace_in_sqlite(url, trace_id, timeout=30, msgpack=open(sys.argv[3], "rb").read())
"""


def test_eight_processes_saving_at_once_store_every_trace_once(postgres_url, tmp_path):
    document = tmp_path / "document.msgpack"
    document.write_bytes(TRACES[0].document())
    # Into a database without the tables: the first saves of all eight make them at once.
    workers = [start_python("-c", SAVER, postgres_url, worker, document, cwd=tmp_path) for worker in range(8)]
    for worker in workers:
        _, err = worker.communicate(timeout=120)
        assert worker.returncode == 0, err
    stored = [entry.trace_id for entry in store.list_traces(postgres_url)]
    assert sorted(stored) == sorted(f"trc_{worker}_{number}" for worker in range(8) for number in range(5))
    assert not (tmp_path / ".zelm").exists()  # no save went to a file


def test_a_server_down_at_save_leaves_a_file_that_import_stores_later(postgres_cluster, postgres_url, tmp_path,
                                                                       zelm):
    (tmp_path / "program.py").write_text(PROGRAM)
    postgres_cluster.stop()
    try:
        ran = run_python("-m", "zelm", "run", "--db", postgres_url, "program.py", cwd=tmp_path)
    finally:
        postgres_cluster.start()
    assert ran.returncode == 0  # the program's status
    assert POSTGRES_PASSWORD not in ran.stdout + ran.stderr
    (line,) = [line for line in ran.stderr.splitlines() if line.startswith("zelm: error:")]
    assert "postgresql://zelm:***@127.0.0.1" in line and "the trace was written to" in line
    (written,) = (tmp_path / ".zelm").glob("postgresql.trc_*.msgpack")
    assert str(written) in line
    status, _, err = zelm("import", "--db", postgres_url, written)
    assert status == 0, err
    assert not written.exists()
    (entry,) = store.list_traces(postgres_url)
    assert entry.trace_id == written.name.split(".")[1]
    assert entry.working_directory == str(tmp_path)
    assert "double" in zelm("show", "latest", "--db", postgres_url)[1]


def test_a_background_save_into_an_unreachable_server_goes_to_its_file(tmp_path, monkeypatch):
    from zelm.store import background

    monkeypatch.chdir(tmp_path)
    url = f"postgresql://zelm:{POSTGRES_PASSWORD}@127.0.0.1:{unused_port()}/postgres"
    tally = background.Tally()
    saver = background.BackgroundSaver()
    saver.put(location.resolve(url), "trc_unreachable", TRACES[0].document(), timeout=1, tally=tally)
    assert saver.flush(30)
    assert tally.stored == 0 and tally.lost == 0
    assert [os.path.basename(path) for path in tally.fallback_paths] == ["postgresql.trc_unreachable.msgpack"]
    assert POSTGRES_PASSWORD not in tally.failure and "refused" in tally.failure


def unused_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_copy_merges_sqlite_shards_into_postgresql_and_back(postgres_url, tmp_path, small_chunks, zelm):
    first, second = tmp_path / "shard1.sqlite3", tmp_path / "shard2.sqlite3"
    first_documents = save_all(first, TRACES[:4])
    # mid_bench is in both shards, saved by two processes: the first one copied is kept.
    documents = {**save_all(second, TRACES[3:]), **first_documents}
    status, _, err = zelm("copy", first, postgres_url)
    assert status == 0
    assert "copied 4 traces (5 parts" in err and "skipped" not in err
    status, _, err = zelm("copy", second, postgres_url)
    assert "copied 2 traces (2 parts" in err and "1 already there skipped" in err
    assert "postgresql://zelm:***@" in err
    listed = store.list_traces(postgres_url)
    assert sorted({entry.trace_id for entry in listed}) == sorted(documents)
    assert len(listed) == 7  # mid_bench's two parts once
    back = tmp_path / "back.sqlite3"
    status, _, err = zelm("copy", postgres_url, back)
    assert status == 0 and "copied 6 traces (7 parts" in err
    for trace_id, parts in documents.items():
        assert store.load_trace_documents(postgres_url, trace_id) == parts
        assert store.load_trace_documents(back, trace_id) == parts
    # Rows move as they are: times saved, summaries, stored (compressed) bytes.
    def rows(db):
        return {(entry.trace_id, entry.saved_at, json.dumps(entry.test), entry.started)
                for entry in store.list_traces(db)}

    assert rows(back) == rows(first) | {row for row in rows(second) if row[0] != "mid_bench"}
    assert stored_bytes(back) == stored_bytes(first) | stored_bytes(second, but="mid_bench")


def stored_bytes(db_path, but=None):
    with sqlite3.connect(db_path) as connection:
        return {row for row in connection.execute("SELECT trace_id, stored_bytes, chunk_count FROM traces")
                if row[0] != but}


def test_copy_of_named_traces_and_of_an_unknown_one(store_url, tmp_path, zelm):
    source = tmp_path / "source.sqlite3"
    save_all(source)
    status, _, err = zelm("copy", source, store_url, "old_app", "latest", "nope")
    assert status == 1
    assert "no trace nope in" in err and "copied 2 traces" in err
    assert {entry.trace_id for entry in store.list_traces(store_url)} == {"old_app", "new_app"}
    assert zelm("copy", source, source)[0] == 1


def test_copy_fills_in_the_summary_of_a_row_saved_before_summaries(tmp_path, zelm):
    old = tmp_path / "old.sqlite3"
    store.save_trace_in_sqlite(old, "old_pass", timeout=5, msgpack=TRACES[1].document())
    with sqlite3.connect(old) as connection:
        connection.execute("UPDATE traces SET summary = NULL, test = NULL")
    copied = tmp_path / "copied.sqlite3"
    zelm("copy", old, copied)
    with sqlite3.connect(copied) as connection:
        summary, test = connection.execute("SELECT summary, test FROM traces").fetchone()
    assert json.loads(summary)["started"] == 1.0
    assert json.loads(test)["outcome"] == "passed"


def test_a_wrong_password_is_one_error_line_without_it(postgres_cluster, zelm):
    wrong = "wrong-Secret-81x"
    url = postgres_cluster.url.replace(POSTGRES_PASSWORD, wrong)
    status, out, err = zelm("list", "--db", url)
    assert status == 1
    assert wrong not in out + err
    (line,) = err.splitlines()
    assert line.startswith("zelm: error: cannot read trace database postgresql://zelm:***@127.0.0.1:")
    assert "password authentication failed" in line


@pytest.mark.parametrize("url, shown", [
    ("postgresql://ann:p%40ss@db.example:5433/traces", "postgresql://ann:***@db.example:5433/traces"),
    ("postgres://ann@db/traces?password=hunter2&sslmode=require",
     "postgres://ann@db/traces?password=***&sslmode=require"),
    ("postgresql:///traces?host=/run/postgresql", "postgresql:///traces?host=/run/postgresql"),
])
def test_a_url_is_shown_with_its_password_masked_and_used_whole(url, shown):
    resolved = location.resolve(url)
    assert (str(resolved), f"{resolved}", json.dumps(resolved)) == (shown, shown, json.dumps(shown))
    assert location.connection_url(str(resolved)) == url


@pytest.mark.parametrize("named, resolved", [
    ("sqlite:///srv/traces.sqlite3", "/srv/traces.sqlite3"),
    ("sqlite://traces.sqlite3", "traces.sqlite3"),
    ("traces.sqlite3", "traces.sqlite3"),
])
def test_a_sqlite_url_names_its_file(named, resolved):
    assert location.resolve(named) == resolved


def test_zelm_db_names_the_database_of_every_entry_point(postgres_url, tmp_path, zelm, monkeypatch):
    (tmp_path / "program.py").write_text(PROGRAM)
    ran = run_python("-m", "zelm", "run", "program.py", cwd=tmp_path, env={"ZELM_DB": postgres_url})
    assert ran.returncode == 0, ran.stderr
    assert not (tmp_path / ".zelm").exists()
    monkeypatch.setenv("ZELM_DB", postgres_url)
    from zelm.profiler import Profiler
    from zelm.web import WSGIMiddleware, writer

    assert Profiler().db_path == location.resolve(postgres_url)

    def app(environ, start_response):
        start_response("200 OK", [])
        return [b"ok"]

    body = WSGIMiddleware(app)({"PATH_INFO": "/ok", "REQUEST_METHOD": "GET", "wsgi.input": io.BytesIO()},
                               lambda status, headers: None)
    assert b"".join(body) == b"ok"
    body.close()  # the request's trace ends here
    assert writer.flush(30)
    assert len(store.list_traces(postgres_url)) == 2
    assert "zelm: error" not in zelm("list")[2]


def test_a_postgresql_url_without_psycopg_is_a_clear_error(tmp_path, zelm, monkeypatch):
    monkeypatch.setitem(sys.modules, "psycopg", None)  # import psycopg raises ImportError
    monkeypatch.chdir(tmp_path)
    url = f"postgresql://zelm:{POSTGRES_PASSWORD}@127.0.0.1:5432/traces"
    status, _, err = zelm("list", "--db", url)
    assert status == 1
    assert err == ("zelm: error: cannot read trace database postgresql://zelm:***@127.0.0.1:5432/traces: a "
                   "PostgreSQL database needs the psycopg package: pip install 'psycopg[binary]'\n")
    with pytest.raises(store.TraceStoreError, match="psycopg") as raised:
        store.save_trace_in_sqlite(url, "trc_kept", timeout=5, msgpack=b"\x80")
    assert (tmp_path / ".zelm" / "postgresql.trc_kept.msgpack").read_bytes() == b"\x80"
    assert raised.value.fallback_path == str(tmp_path / ".zelm" / "postgresql.trc_kept.msgpack")


def test_the_sqlite_store_never_imports_psycopg(tmp_path):
    checked = run_python("-c", "import sys; from zelm.cli.main import main; main(['list']); "
                               "from zelm import store; store.save_trace_in_sqlite('t.sqlite3', 't', timeout=5, "
                               "msgpack=b'\\x80'); print('psycopg' in sys.modules)", cwd=tmp_path)
    assert checked.stdout.splitlines()[-1] == "False", checked.stderr


def test_pytest_stores_each_test_trace_into_a_url(postgres_url, tmp_path):
    (tmp_path / "test_two.py").write_text("def test_passes():\n    assert 1\n\n"
                                          "def test_fails():\n    assert 0\n")
    result = run_pytest(tmp_path, "--zelm", "--zelm-db", postgres_url, "-q")
    assert POSTGRES_PASSWORD not in result.stdout + result.stderr
    assert "zelm: 2 test traces saved in postgresql://zelm:***@127.0.0.1" in result.stdout
    outcomes = {entry.test["nodeid"]: entry.test["outcome"] for entry in store.list_traces(postgres_url)}
    assert outcomes == {"test_two.py::test_passes": "passed", "test_two.py::test_fails": "failed"}


CHILDREN = """
import os, subprocess, sys

def in_child(number):
    return number * 2

for number in range(3):
    pid = os.fork()
    if pid == 0:
        in_child(number)
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
subprocess.run([sys.executable, "-c", "print(6)"], check=True)
"""


def test_forked_and_started_children_store_their_traces_into_the_url(postgres_url, tmp_path, startup_env):
    (tmp_path / "children.py").write_text(CHILDREN)
    ran = run_python("-m", "zelm", "run", "--db", postgres_url, "children.py", cwd=tmp_path, env=startup_env)
    assert ran.returncode == 0, ran.stderr
    assert POSTGRES_PASSWORD not in ran.stdout + ran.stderr
    stored = store.list_traces(postgres_url)
    (parent,) = [entry for entry in stored if entry.parent_trace_id is None]
    assert len(stored) == 5  # the program's, three forked children's, one started python's
    assert {entry.parent_trace_id for entry in stored if entry is not parent} == {parent.trace_id}
    assert not (tmp_path / ".zelm").exists()
