#!/usr/bin/env python3
"""The test feed service (tests/hostile-feed-service): every built-in feed is a well-formed
RSS 1.0 document of 10 to 30 Japanese headlines whose links lead to pages it also serves. Its
hostile modes each end by themselves."""

import socket
import subprocess
import sys
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ElementTree

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "tests/hostile-feed-service"
FEEDS = ["InternetWatch", "Biztech", "NikkeiIT", "HotWired",
         "ZDNet", "InternetCom", "Linux24", "Ascii24"]
RSS = "{http://purl.org/rss/1.0/}"


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.status, reply.headers.get_content_charset(), reply.read()


class Service:
    """The test feed service on a free port for the time of a with block."""

    def __init__(self, *options):
        self.process = subprocess.Popen([sys.executable, SERVICE, "--port", "0", *options],
                                        stdout=subprocess.PIPE, text=True)
        first_line = self.process.stdout.readline().strip()
        self.base = first_line.split(" ", 1)[1].rstrip("/")
        self.port = int(self.base.rsplit(":", 1)[1])

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def raw_get(port, target):
    """The head and the length of the body that the server sends before it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as connection:
        connection.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        received = bytearray()
        while b"\r\n\r\n" not in received and (data := connection.recv(65536)):
            received += data
        head, _, body = bytes(received).partition(b"\r\n\r\n")
        length = len(body)
        while (data := connection.recv(1 << 20)):
            length += len(data)
    return head.decode("latin-1"), length


class HostileFeedServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.base = cls.service.base

    @classmethod
    def tearDownClass(cls):
        cls.service.__exit__()

    def test_every_feed_lists_japanese_headlines_with_served_links(self):
        for name in FEEDS:
            with self.subTest(feed=name):
                status, charset, body = fetch(f"{self.base}/rss/rdf.cgi?{name}")
                self.assertEqual((status, charset), (200, "utf-8"))
                items = ElementTree.fromstring(body).findall(f"{RSS}item")
                self.assertTrue(10 <= len(items) <= 30, len(items))
                for item in items[:: len(items) - 1]:
                    title = item.findtext(f"{RSS}title")
                    self.assertTrue(any("\u3040" <= c <= "\u9fff" for c in title), title)
                    status, _, page = fetch(item.findtext(f"{RSS}link"))
                    self.assertEqual(status, 200)
                    self.assertIn(title, page.decode("utf-8"))

    def test_unknown_targets_get_404(self):
        for target in ["/rss/rdf.cgi?Unknown", "/rss/rdf.cgi", "/articles/Biztech/999",
                       "/articles/../feeds.toml", "/nothing"]:
            with self.subTest(target=target):
                with self.assertRaises(urllib.error.HTTPError) as failure:
                    fetch(self.base + target)
                self.assertEqual(failure.exception.code, 404)


class HostileModeTest(unittest.TestCase):
    TARGET = "/rss/rdf.cgi?InternetWatch"

    def test_modes_that_never_finish_a_body_end_by_themselves(self):
        # mode, a line of the head, the least and the most body bytes before the server closes;
        # stalls last a second here
        cases = [
            ("stall-after-headers", "Content-Length: ", 0, 0),
            ("huge-content-length", "Content-Length: 1073741824", 1, 4096),
            ("endless-body", "Connection: close", 256 << 20, 257 << 20),
        ]
        for mode, header, least, most in cases:
            with self.subTest(mode=mode), Service("--mode", mode, "--stall-seconds", "1") as service:
                head, length = raw_get(service.port, self.TARGET)
                self.assertIn(header, head)
                self.assertTrue(least <= length <= most, length)

    def test_modes_with_a_complete_document(self):
        def item_titles(body):
            return [item.findtext(f"{RSS}title")
                    for item in ElementTree.fromstring(body).findall(f"{RSS}item")]

        cases = [
            ("many-items", lambda body: self.assertEqual(len(item_titles(body)), 100_000)),
            ("huge-title", lambda body: self.assertGreater(
                max(len(title.encode("utf-8")) for title in item_titles(body)), 1_000_000)),
            # Expanded it would be ten gigabytes; it is only checked for its nesting.
            ("entity-bomb", lambda body: self.assertEqual(body.count(b"&lol9;"), 10)),
        ]
        for mode, check in cases:
            with self.subTest(mode=mode), Service("--mode", mode) as service:
                status, _, body = fetch(service.base + self.TARGET)
                self.assertEqual(status, 200)
                check(body)
                # The other feeds stay normal.
                _, _, other = fetch(service.base + "/rss/rdf.cgi?Biztech")
                self.assertTrue(10 <= len(item_titles(other)) <= 30)


if __name__ == "__main__":
    unittest.main()
