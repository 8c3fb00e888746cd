"""Outbound HTTP through the clients programs use: one request and one
response or error record per exchange, whichever client made it and
whatever it runs on, credentials masked; and `zelm show` of such a program
read as the truth."""

import os
import re
import sys
import textwrap

import httpx
import pytest
from conftest import HTTP_EXCHANGES, SECRET_HEADERS, all_records, local_http_server, refused_url, run_python

from zelm.plugins.outbound_http.exchange import header_pairs, masked_url

# The client named in the records of an exchange through each client.
RECORDED_CLIENT = {
    "http.client": "http.client",
    "urllib.request": "http.client",
    "urllib3": "urllib3",
    "requests": "urllib3",
    "httpx": "httpx",
    "httpx-async": "httpx",
}
# What the error record says of the refused connection.
REFUSAL = {
    "http.client": "ConnectionRefusedError: [Errno 111] Connection refused",
    "urllib3": "urllib3.exceptions.NewConnectionError: ",
    "httpx": "httpx.ConnectError: [Errno 111] Connection refused",
    # anyio tries every address before it gives up.
    "httpx-async": "httpx.ConnectError: All connection attempts failed",
}
# urllib3 1.x, installed beside the venv by the Makefile, for subprocesses.
URLLIB3_1 = os.path.join(sys.prefix, "urllib3-1")


def http_records(doc):
    return [record for record in all_records(doc) if record["type"].startswith("outbound_")]


@pytest.fixture(scope="module")
def server_url():
    with local_http_server(lifetime=300) as port:
        yield f"http://127.0.0.1:{port}"


@pytest.mark.parametrize("client", list(HTTP_EXCHANGES))
def test_each_exchange_is_one_request_and_one_response_or_error(profile, server_url, client):
    refused = refused_url()

    doc, _ = profile(lambda: HTTP_EXCHANGES[client](server_url, refused))

    records = http_records(doc)
    assert [record["type"] for record in records] == [
        "outbound_request", "outbound_response", "outbound_request", "outbound_error"]
    request, response, failed_request, error = records
    assert {record["client"] for record in records} == {RECORDED_CLIENT[client]}
    assert (request["method"], request["url"], request["body_size"]) == ("POST", server_url + "/items", 3)
    headers = {name.lower(): value for name, value in request["headers"]}
    assert (headers["authorization"], headers["cookie"]) == ("Bearer ***", "***")
    assert (response["method"], response["url"], response["status"], response["reason"], response["body_size"]) == (
        "POST", server_url + "/items", 201, "Created", 4)
    assert ["x-reply", "yes"] in [[name.lower(), value] for name, value in response["headers"]]
    assert (failed_request["method"], failed_request["url"]) == (error["method"], error["url"]) == (
        "GET", refused + "/down")
    assert error["error"].startswith(REFUSAL.get(client, REFUSAL[RECORDED_CLIENT[client]]))
    assert "refused" in error["error"] or client == "httpx-async"
    for record in (response, error):
        assert 0 < record["duration"] < 60
    assert "s3cret" not in repr(records)


@pytest.mark.parametrize(
    "headers, expected",
    [
        ({"Authorization": "Basic dXNlcjpwYXNz"}, [["Authorization", "Basic ***"]]),
        ({"authorization": "token"}, [["authorization", "***"]]),
        ({"PROXY-AUTHORIZATION": "Digest a=1, b=2"}, [["PROXY-AUTHORIZATION", "Digest ***"]]),
        # Cookies are all secret, spaces or not.
        ({"Cookie": "a=1; b=2"}, [["Cookie", "***"]]),
        ({b"Authorization": b"Bearer x"}, [[b"Authorization", "Bearer ***"]]),
        # Other headers keep their values, whatever they look like.
        ({"X-Request-Info": "Bearer x", "Accept": "a=1"}, [["X-Request-Info", "Bearer x"], ["Accept", "a=1"]]),
        # Any header named as a credential is masked, its first word too.
        ({"X-Token-Info": "Bearer x", "Set-Cookie": "a=1"}, [["X-Token-Info", "***"], ["Set-Cookie", "***"]]),
        # Repeated names stay apart, each masked (httpx gives names in lower case).
        (httpx.Headers([("Cookie", "a=1"), ("cookie", "b=2"), ("Accept", "*/*")]),
         [["cookie", "***"], ["cookie", "***"], ["accept", "*/*"]]),
        (None, []),
    ],
)
def test_credential_headers_are_masked(headers, expected):
    assert header_pairs(headers) == expected


@pytest.mark.parametrize(
    "url, expected",
    [
        ("http://user:pw@example.org:8080/a?b=c", "http://user:***@example.org:8080/a?b=c"),
        ("https://user@example.org/", "https://user@example.org/"),
        ("http://example.org/p@th", "http://example.org/p@th"),
        ("http://a:b@c@example.org", "http://a:***@example.org"),
    ],
)
def test_passwords_in_urls_are_masked(url, expected):
    assert masked_url(url) == expected


SESSION_SCRIPT = """\
import urllib3

from conftest import HTTP_EXCHANGES, local_http_server


def main(client, refused):
    print("urllib3", urllib3.__version__)
    with local_http_server() as port:
        HTTP_EXCHANGES[client](f"http://127.0.0.1:{{port}}", refused)


main({client!r}, {refused!r})
"""


def zelm_command(tmp_path, *args, pythonpath=()):
    return run_python("-m", "zelm", *args, cwd=tmp_path, env={"PYTHONPATH": os.pathsep.join(pythonpath)})


@pytest.mark.parametrize("client, pythonpath", [
    ("requests", ()),
    pytest.param("requests", (URLLIB3_1,), id="requests-on-urllib3-1.x"),
    ("httpx", ()),
    ("urllib.request", ()),
])
def test_show_of_an_http_session_reads_as_the_truth(tmp_path, client, pythonpath):
    if pythonpath and not os.path.isdir(URLLIB3_1):
        pytest.skip("urllib3 1.x is not installed beside this venv (make venv-X.Y installs it)")
    refused = refused_url()
    (tmp_path / "session.py").write_text(SESSION_SCRIPT.format(client=client, refused=refused))

    run = zelm_command(tmp_path, "run", "session.py", pythonpath=pythonpath)
    show = zelm_command(tmp_path, "show", "latest", "--thread", "MainThread")

    assert run.returncode == show.returncode == 0, run.stderr + show.stderr
    lines = [line.strip() for line in show.stdout.splitlines() if line.strip().startswith("* HTTP")]
    port = re.search(r"127\.0\.0\.1:(\d+)/items", show.stdout).group(1)
    server = f"http://127.0.0.1:{port}"
    duration = r" in [\d.]+ [um]?s"
    expected = [
        re.escape(f"* HTTP request POST {server}/items"),
        re.escape(f"* HTTP response 201 Created to POST {server}/items") + duration,
        re.escape(f"* HTTP request GET {refused}/down"),
        re.escape(f"* HTTP error on GET {refused}/down") + duration + ": "
        + re.escape(REFUSAL[RECORDED_CLIENT[client]]) + ".*",
    ]
    assert len(lines) == len(expected), show.stdout
    for line, pattern in zip(lines, expected):
        assert re.fullmatch(pattern, line), line
    assert lines[-1].endswith("Connection refused")
    # With urllib3 1.x, which sends through http.client, as well.
    assert run.stdout.startswith("urllib3 1." if pythonpath else "urllib3 2.")
