#!/usr/bin/env python3
"""ombrel-aggregator as a user runs it: a process with its configuration and cache, upstream
feeds on loopback, and the reader's retrieval (ombrel-feed fetch) or the reader's window
(ombrel-hostile, under xvfb-run) at the other end.

Usage: test_aggregator_process.py <ombrel-aggregator> <ombrel-feed> <shared feeds> <test data>
       [<ombrel-hostile>] [unittest options]
"""

import ctypes
import gzip
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

AGGREGATOR, FEED_TOOL, SHARED, DATA = (Path(p) for p in sys.argv[1:5])
del sys.argv[1:5]
HOSTILE = Path(sys.argv.pop(1)) if len(sys.argv) > 1 and os.path.isfile(sys.argv[1]) else None
NO_SHARED = f"needs the real-world feeds in {SHARED}"
NAMES = ["InternetWatch", "Biztech", "NikkeiIT", "HotWired",
         "ZDNet", "InternetCom", "Linux24", "Ascii24"]


def end_with_this_process():
    """Run in a child before it starts: it gets SIGTERM when the test process dies, even when
    a time-out kills the test where no cleanup can run."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def write_config(path, sources, max_items=50):
    """The configuration file: upstream URLs for some of the eight names."""
    lines = [f"max_items = {max_items}", "[sources]"]
    lines += [f"{name} = {json.dumps(urls)}" for name, urls in sources.items()]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


class Upstreams:
    """Files served on a free loopback port, by path."""

    def __init__(self, files):
        files = {f"/{name}": Path(path).read_bytes() for name, path in files.items()}

        class Handler(BaseHTTPRequestHandler):
            def do_GET(upstream):
                body = files.get(upstream.path)
                accepted = upstream.headers.get("Accept-Encoding", "")
                upstream.send_response(200 if body is not None else 404)
                if body and "gzip" in accepted:
                    body = gzip.compress(body)
                    upstream.send_header("Content-Encoding", "gzip")
                upstream.send_header("Content-Type", "application/xml")
                upstream.send_header("Content-Length", str(len(body or b"")))
                upstream.end_headers()
                upstream.wfile.write(body or b"")

            def log_message(self, *_):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.server.server_port}/{name}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Aggregator:
    """ombrel-aggregator on a free port, with its own configuration and cache folders."""

    def __init__(self, home, *options):
        env = dict(os.environ, XDG_CONFIG_HOME=str(home / "config"),
                   XDG_CACHE_HOME=str(home / "cache"))
        address = ([] if any(o.startswith(("--port", "--listen")) for o in options)
                   else ["--port", "0"])
        self.process = subprocess.Popen([AGGREGATOR, *address, *options], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        preexec_fn=end_with_this_process)
        line = self.process.stdout.readline()
        match = re.match(r"ombrel-aggregator: http://([^/]*)/", line)
        if not match:
            self.process.kill()
            raise AssertionError(f"no start: {line!r} {self.process.stderr.read()}")
        self.host = match.group(1)

    def feed(self, name):
        return f"http://{self.host}/rss/rdf.cgi?{name}"

    def status(self):
        with urllib.request.urlopen(f"http://{self.host}/", timeout=10) as reply:
            return reply.read().decode("utf-8")

    def wait_for_refresh(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            page = self.status()
            if "not fetched yet" not in page and "fetching now" not in page:
                return page
            time.sleep(0.1)
        raise AssertionError("the upstreams were not fetched in time")

    def stop(self):
        """Stops the service; returns what it logged."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        finally:
            # Never left behind, even when it would not stop.
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            log = self.process.stderr.read()
            self.process.stdout.close()
            self.process.stderr.close()
        return log


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def feed_tool(*arguments):
    """Headlines as (title, link), and the exit status."""
    run = subprocess.run([FEED_TOOL, *arguments], capture_output=True, text=True, timeout=60)
    rows = [json.loads(line) for line in run.stdout.splitlines()]
    return [(row["title"], row["link"]) for row in rows], run.returncode, run.stderr


class AggregatorProcessTest(unittest.TestCase):
    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="ombrel-aggregator-"))
        self.config = self.home / "config" / "ombrel" / "aggregator.toml"

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.home)], check=True)

    @unittest.skipUnless(SHARED.is_dir(), NO_SHARED)
    def test_last_copy_is_served_after_a_restart(self):
        upstreams = Upstreams({"guardian": SHARED / "rssparser_guardian.rss",
                               "reddit": SHARED / "rssparser_reddit.rss"})
        write_config(self.config, {"InternetWatch": [upstreams.url("guardian"),
                                                     upstreams.url("reddit")]})
        service = Aggregator(self.home)
        try:
            service.wait_for_refresh()
            merged, status, _ = feed_tool("fetch", service.feed("InternetWatch"))
            self.assertEqual(0, status)
            self.assertEqual(50, len(merged))
        finally:
            service.stop()
            upstreams.close()

        service = Aggregator(self.home)
        try:
            self.assertEqual(merged, feed_tool("fetch", service.feed("InternetWatch"))[0])
            self.assertIn("cannot connect", service.wait_for_refresh())
            self.assertEqual(merged, feed_tool("fetch", service.feed("InternetWatch"))[0])
        finally:
            service.stop()

    def test_one_service_per_cache(self):
        write_config(self.config, {"Biztech": []})
        first = Aggregator(self.home)
        try:
            run = subprocess.run([AGGREGATOR, "--port", "0"], capture_output=True, text=True,
                                 timeout=30, env=dict(os.environ,
                                                      XDG_CONFIG_HOME=str(self.home / "config"),
                                                      XDG_CACHE_HOME=str(self.home / "cache")))
            self.assertEqual(1, run.returncode)
            self.assertIn("another ombrel-aggregator is using the headline cache", run.stderr)
            self.assertIn("Biztech", first.status())
        finally:
            first.stop()

    def test_listen_address_on_the_command_line(self):
        write_config(self.config, {"Biztech": []})
        for options in (["--listen", f"127.0.0.1:{free_port()}"], [f"--port={free_port()}"]):
            port = options[-1].rsplit(":", 1)[-1].rsplit("=", 1)[-1]
            service = Aggregator(self.home, *options)
            try:
                self.assertEqual(f"127.0.0.1:{port}", service.host)
                self.assertIn("Biztech", service.status())
            finally:
                service.stop()

    def test_sample_feeds_without_configuration(self):
        demo = Aggregator(self.home, "--demo")
        self.assertNotIn("no configuration", demo.stop())
        service = Aggregator(self.home)
        try:
            for name in NAMES:
                rows, status, _ = feed_tool("fetch", service.feed(name))
                self.assertEqual(0, status)
                self.assertGreaterEqual(len(rows), 10)
            with urllib.request.urlopen(rows[0][1], timeout=10) as page:
                self.assertIn(rows[0][0], page.read().decode("utf-8"))
            self.assertIn(str(self.config), service.status())
        finally:
            service.stop()

    def test_bad_configuration_stops_the_start(self):
        self.config.parent.mkdir(parents=True)
        self.config.write_text("max_items = 50\n[sources\nBiztech = []\n", encoding="utf-8")
        for options in [[], ["--config", str(self.config)]]:
            run = subprocess.run([AGGREGATOR, "--port", "0", *options], capture_output=True,
                                 text=True, timeout=30,
                                 env=dict(os.environ, XDG_CONFIG_HOME=str(self.home / "config")))
            self.assertEqual(78, run.returncode)
            self.assertIn(f"{self.config}:2:", run.stderr)
        run = subprocess.run([AGGREGATOR, "--config", str(self.home / "none.toml")],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(78, run.returncode)
        self.assertIn("no such configuration file", run.stderr)
        run = subprocess.run([AGGREGATOR, "--port", "70000"], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(1, run.returncode)
        self.assertIn("--port", run.stderr)


    def test_opml_import_writes_the_configuration_once(self):
        env = dict(os.environ, XDG_CONFIG_HOME=str(self.home / "config"))

        def import_opml(name, *options):
            return subprocess.run([AGGREGATOR, "--import-opml", str(DATA / "aggregator" / name),
                                   *options], capture_output=True, text=True, timeout=30, env=env)

        run = import_opml("folders.opml")
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertIn('folder "Tech" -> InternetWatch', run.stdout)
        written = self.config.read_text(encoding="utf-8")
        self.assertIn("https://delta.example/feed", written)

        run = import_opml("loose-latin1.opml")
        self.assertEqual(78, run.returncode)
        self.assertIn("--force", run.stderr)
        self.assertEqual(written, self.config.read_text(encoding="utf-8"))

        run = import_opml("not-xml.opml", "--force")
        self.assertEqual(78, run.returncode)
        self.assertIn("not an OPML file", run.stderr)
        self.assertEqual(written, self.config.read_text(encoding="utf-8"))

        run = import_opml("loose-latin1.opml", "--force")
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertNotEqual(written, self.config.read_text(encoding="utf-8"))

@unittest.skipIf(HOSTILE is None, "needs the reader driver (ombrel-hostile)")
@unittest.skipUnless(SHARED.is_dir(), NO_SHARED)
class ReaderWindowTest(unittest.TestCase):
    """One press of Start in the real reader against the aggregator."""

    def test_reader_lists_every_feed(self):
        home = Path(tempfile.mkdtemp(prefix="ombrel-aggregator-reader-"))
        feeds = sorted(p for p in SHARED.iterdir() if p.suffix in (".xml", ".rss"))
        upstreams = Upstreams({p.name: p for p in feeds})
        write_config(home / "config" / "ombrel" / "aggregator.toml",
                     {name: [upstreams.url(p.name) for p in feeds[i::8]]
                      for i, name in enumerate(NAMES)})
        service = Aggregator(home)
        try:
            service.wait_for_refresh()
            expected = sum(len(feed_tool("fetch", service.feed(name))[0]) for name in NAMES)
            run = subprocess.run([HOSTILE, "--host", service.host], capture_output=True,
                                 text=True, timeout=240, cwd=home)
            outcome, _, _, usable = run.stdout.strip().split("\t")
            self.assertEqual(f"{expected} rows", outcome)
            self.assertEqual("usable", usable)
            self.assertEqual(0, run.returncode, run.stderr)
        finally:
            service.stop()
            upstreams.close()
            subprocess.run(["rm", "-rf", str(home)], check=True)


if __name__ == "__main__":
    unittest.main()
