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
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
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


def write_config(path, sources, max_items=50, listen=None):
    """The configuration file: upstream URLs for some of the eight names."""
    lines = [f"max_items = {max_items}"] + ([f'listen = "{listen}"'] if listen else [])
    lines += ["[sources]"]
    lines += [f"{name} = {json.dumps(urls)}" for name, urls in sources.items()]
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


class Upstreams:
    """Files (paths or bytes) served on a free loopback port, by path, each after delay s."""

    def __init__(self, files, delay=0):
        files = {f"/{name}": body if isinstance(body, bytes) else Path(body).read_bytes()
                 for name, body in files.items()}

        class Handler(BaseHTTPRequestHandler):
            def do_GET(upstream):
                time.sleep(delay)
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

        # Room for every upstream of a cold start at once.
        ThreadingHTTPServer.request_queue_size = 64
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, name):
        return f"http://127.0.0.1:{self.server.server_port}/{name}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Aggregator:
    """ombrel-aggregator on a free port, with its own configuration and cache folders; when
    activated, started as its socket unit starts it: handed a listening socket, which clients
    reach before the service is ready."""

    def __init__(self, home, *options, activated=False, runtime=None):
        """runtime: started without --port, also on its socket in that runtime folder."""
        env = dict(os.environ, XDG_CONFIG_HOME=str(home / "config"),
                   XDG_CACHE_HOME=str(home / "cache"))
        if runtime:
            env["XDG_RUNTIME_DIR"] = str(runtime)
        if activated:
            with socket.socket() as listening:
                listening.bind(("127.0.0.1", 0))
                listening.listen(64)
                fd = listening.fileno()
                self.host = "127.0.0.1:%d" % listening.getsockname()[1]
                move = "" if fd == 3 else f"exec 3<&{fd} {fd}<&-; "
                self.process = subprocess.Popen(
                    ["bash", "-c", move + 'export LISTEN_PID=$$ LISTEN_FDS=1; exec "$0" "$@"',
                     AGGREGATOR, *options], pass_fds=(fd,), env=env,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            return
        address = ([] if runtime or any(o.startswith(("--port", "--listen")) for o in options)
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
            if "未取得" not in page and "取得中" not in page:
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

    def test_a_crowd_on_tcp_leaves_the_owners_socket_alone(self):
        """A process that keeps re-opening idle connections to the TCP address fills that
        server, not the account's socket: the reader's requests through the socket all pass."""
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700)
        write_config(self.config, {"Biztech": []}, listen=f"127.0.0.1:{free_port()}")
        files = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (files[1], files[1]))
        service = Aggregator(self.home, runtime=runtime)
        crowd, stop, crowded = [], threading.Event(), threading.Event()

        def keep_crowding():
            while not stop.is_set():
                for connection in list(crowd):
                    try:
                        if connection.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b"":
                            crowd.remove(connection)
                            connection.close()
                    except BlockingIOError:
                        pass
                    except OSError:
                        crowd.remove(connection)
                        connection.close()
                while len(crowd) < 1100:
                    try:
                        crowd.append(socket.create_connection(service.host.split(":"), 5))
                    except OSError:
                        break
                crowded.set()
                stop.wait(0.1)

        crowding = threading.Thread(target=keep_crowding)
        try:
            crowding.start()
            self.assertTrue(crowded.wait(60))

            def failures(host, env):
                urls = [f"http://{host}/rss/rdf.cgi?{NAMES[i % 8]}" for i in range(108)]
                run = subprocess.run([FEED_TOOL, "fetch", *urls], capture_output=True,
                                     text=True, timeout=240, env=env, cwd=self.home)
                return len(run.stderr.splitlines())

            self.assertGreater(failures(service.host, os.environ), 54)
            self.assertEqual(0, failures("127.0.0.1:8315",
                                         dict(os.environ, XDG_RUNTIME_DIR=str(runtime))))
        finally:
            stop.set()
            crowding.join()
            for connection in crowd:
                connection.close()
            service.stop()
            resource.setrlimit(resource.RLIMIT_NOFILE, files)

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
            self.assertIn(f"設定ファイル {self.config} の 2 行目", run.stderr)
        run = subprocess.run([AGGREGATOR, "--config", str(self.home / "none.toml")],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(78, run.returncode)
        self.assertIn("no such configuration file", run.stderr)
        run = subprocess.run([AGGREGATOR, "--port", "70000"], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(1, run.returncode)
        self.assertIn("--port", run.stderr)


    def test_status_with_a_bad_file_shows_the_service_and_the_file(self):
        """--status on a file the service cannot use prints what the running service reports
        and where the file is wrong, in the person's words with toml++'s after them."""
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700)
        write_config(self.config, {"Biztech": []}, listen=f"127.0.0.1:{free_port()}")
        service = Aggregator(self.home, runtime=runtime)
        try:
            self.config.write_text("max_items = 5O\n[sources]\nBiztech = []\n",
                                   encoding="utf-8")
            run = subprocess.run([AGGREGATOR, "--status"], capture_output=True, text=True,
                                 timeout=30, env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime),
                                                      XDG_CONFIG_HOME=str(self.home / "config")))
            self.assertEqual(78, run.returncode, run.stderr)
            self.assertIn("Biztech (見出し 0 件)", run.stdout)
            self.assertIn(f"設定ファイル {self.config} の 1 行目 (max_items) に誤りがあります。"
                          "詳細: 1:14: Error while parsing", run.stdout)
            self.assertEqual(1, run.stdout.count("詳細:"), run.stdout)
        finally:
            service.stop()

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

def rss(name, count):
    """An RSS 2.0 document of count items."""
    items = "".join(f"<item><title>{name} {n}</title><link>http://{name}.example/{n}</link>"
                    "</item>" for n in range(count))
    return (f'<?xml version="1.0"?><rss version="2.0"><channel><title>{name}</title>{items}'
            "</channel></rss>").encode()


def get(url):
    """Status and body of a GET, without raising on an error status."""
    try:
        with urllib.request.urlopen(url, timeout=30) as reply:
            return reply.status, reply.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode("utf-8")


class StartTest(unittest.TestCase):
    """The service started by its socket on a client's first request."""

    def setUp(self):
        self.home = Path(tempfile.mkdtemp(prefix="ombrel-aggregator-start-"))

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.home)], check=True)

    def test_no_request_meets_a_half_loaded_cache(self):
        # Enough cached headlines that reading them takes a while; upstreams that refuse.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            dead = "http://127.0.0.1:%d/" % closed.getsockname()[1]
        sources = {name: [f"{dead}{name}/{k}" for k in range(8)] for name in NAMES}
        write_config(self.home / "config" / "ombrel" / "aggregator.toml", sources)
        cache = self.home / "cache" / "ombrel" / "aggregator-cache.toml"
        cache.parent.mkdir(parents=True)
        with cache.open("w", encoding="utf-8") as out:
            for urls in sources.values():
                for url in urls:
                    out.write(f'[[upstream]]\nurl = "{url}"\nrefreshed = 1700000000\n')
                    for n in range(1000):
                        out.write(f'[[upstream.item]]\ntitle = "見出し {n} {url}"\n'
                                  f'link = "{url}{n}"\ndate = {1700000000 - n}\n')
        service = Aggregator(self.home, activated=True)
        try:
            answers = {}
            targets = ["/"] + [f"/rss/rdf.cgi?{name}" for name in NAMES]
            threads = [threading.Thread(target=lambda t=t: answers.update(
                {t: get(f"http://{service.host}{t}")})) for t in targets]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for target in targets:
                status, body = answers[target]
                self.assertEqual(200, status, target)
                if target == "/":
                    self.assertEqual(len(NAMES), body.count("見出し 50 件"))
                else:
                    self.assertEqual(50, body.count("<item "), target)
        finally:
            service.stop()

    def test_a_handed_descriptor_that_does_not_listen_stops_the_start(self):
        run = subprocess.run(["bash", "-c", 'exec 3</dev/null; LISTEN_PID=$$ LISTEN_FDS=1 '
                              'exec "$0" --demo', AGGREGATOR], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(1, run.returncode)
        self.assertIn("no listening stream socket", run.stderr)

    @unittest.skipIf(HOSTILE is None, "needs the reader driver (ombrel-hostile)")
    def test_first_cycle_of_a_cold_start_lists_every_headline(self):
        upstreams = Upstreams({f"{name}-{k}": rss(f"{name}-{k}", 5)
                               for name in NAMES for k in range(2)}, delay=1)
        write_config(self.home / "config" / "ombrel" / "aggregator.toml",
                     {name: [upstreams.url(f"{name}-{k}") for k in range(2)] for name in NAMES})
        service = Aggregator(self.home, activated=True)
        try:
            run = subprocess.run([HOSTILE, "--host", service.host], capture_output=True,
                                 text=True, timeout=240, cwd=self.home)
            outcome, _, _, usable = run.stdout.strip().split("\t")
            self.assertEqual(f"{len(NAMES) * 2 * 5} rows", outcome)
            self.assertEqual(0, run.returncode, run.stderr)
        finally:
            service.stop()
            upstreams.close()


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
