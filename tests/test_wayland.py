#!/usr/bin/env python3
"""The reader and the settings window on Wayland, under a headless compositor (weston) with a
runtime folder of the test's own: both start, and Start in the reader lists the headlines of a
service that the test starts on the account's socket in that folder.

Usage: test_wayland.py <ombrel-aggregator> <ombrel> <ombrel-settings> <start probe module>
Exits 77 (skipped) without weston.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

AGGREGATOR, READER, SETTINGS, PROBE = sys.argv[1:5]
NAMES = ["InternetWatch", "Biztech", "NikkeiIT", "HotWired",
         "ZDNet", "InternetCom", "Linux24", "Ascii24"]
ITEMS = 3


def rss(name):
    items = "".join(f"<item><title>{name} {n}</title><link>http://{name}.example/{n}</link>"
                    "</item>" for n in range(ITEMS))
    return (f'<?xml version="1.0"?><rss version="2.0"><channel><title>{name}</title>{items}'
            "</channel></rss>").encode()


class Upstreams:
    """A feed for each name on a free loopback port."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            def do_GET(upstream):
                body = rss(upstream.path.strip("/"))
                upstream.send_response(200)
                upstream.send_header("Content-Type", "application/xml")
                upstream.send_header("Content-Length", str(len(body)))
                upstream.end_headers()
                upstream.wfile.write(body)

            def log_message(self, *_):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return f"http://127.0.0.1:{self.server.server_port}/{name}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_for(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {timeout} s")
        time.sleep(0.05)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    weston = shutil.which("weston")
    if not weston:
        print("test_wayland: needs weston; skipped")
        return 77
    scratch = Path(tempfile.mkdtemp(prefix="ombrel-wayland-"))
    runtime = scratch / "runtime"
    runtime.mkdir(mode=0o700)
    config = scratch / "config" / "ombrel" / "aggregator.toml"
    config.parent.mkdir(parents=True)
    upstreams = Upstreams()
    config.write_text("[sources]\n" + "".join(f'{name} = ["{upstreams.url(name)}"]\n'
                                              for name in NAMES), encoding="utf-8")
    env = {key: value for key, value in os.environ.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(XDG_RUNTIME_DIR=str(runtime), XDG_CONFIG_HOME=str(scratch / "config"),
               XDG_CACHE_HOME=str(scratch / "cache"), HOME=str(scratch))
    compositor = service = None
    try:
        with open(scratch / "weston.log", "w") as log:
            compositor = subprocess.Popen(
                [weston, "--backend=headless-backend.so", "--socket=wayland-ombrel",
                 "--idle-time=0", "--no-config"], env=env, stdout=log, stderr=log)
        socket = runtime / "wayland-ombrel"
        wait_for(lambda: socket.is_socket() or compositor.poll() is not None, "weston's socket")
        assert compositor.poll() is None, (scratch / "weston.log").read_text()

        # The service on the account's socket in the runtime folder, where the reader asks.
        with open(scratch / "service.log", "w") as log:
            service = subprocess.Popen([AGGREGATOR], env=env, stdout=subprocess.PIPE,
                                       stderr=log, text=True)
        assert service.stdout.readline().startswith("ombrel-aggregator: unix:"), \
            (scratch / "service.log").read_text()

        on_wayland = dict(env, QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY="wayland-ombrel",
                          LD_PRELOAD=PROBE)
        reader = subprocess.run([READER], env=on_wayland, cwd=scratch, capture_output=True,
                                text=True, timeout=240)
        assert reader.returncode == 0, reader.stderr
        rows = reader.stdout.splitlines()
        assert rows and rows[0].startswith(f"rows {len(NAMES) * ITEMS} "), reader.stdout
        assert f"{NAMES[0]} 0" in rows, reader.stdout

        settings = subprocess.run([SETTINGS, "--config", str(config)], env=on_wayland,
                                  cwd=scratch, capture_output=True, text=True, timeout=120)
        assert settings.returncode == 0, settings.stderr
        assert settings.stdout.startswith("shown Ombrel フィードの設定"), settings.stdout
    except AssertionError as error:
        print(f"test_wayland: {error}", file=sys.stderr)
        return 1
    finally:
        for process in (service, compositor):
            if process:
                stop(process)
        upstreams.close()
        shutil.rmtree(scratch)
    print("test_wayland: on Wayland, the reader lists every headline and the settings window "
          "shows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
