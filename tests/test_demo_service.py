#!/usr/bin/env python3
"""The demo feed service: every built-in feed is a well-formed RSS 1.0 document of 10 to 30
Japanese headlines whose links lead to pages it also serves."""

import subprocess
import sys
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ElementTree

SERVICE = sys.argv.pop(1) if len(sys.argv) > 1 else "demo/ombrel-demo-service"
FEEDS = ["InternetWatch", "Biztech", "NikkeiIT", "HotWired",
         "ZDNet", "InternetCom", "Linux24", "Ascii24"]
RSS = "{http://purl.org/rss/1.0/}"


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.status, reply.headers.get_content_charset(), reply.read()


class DemoServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = subprocess.Popen([sys.executable, SERVICE, "--port", "0"],
                                       stdout=subprocess.PIPE, text=True)
        first_line = cls.service.stdout.readline().strip()
        cls.base = first_line.split(" ", 1)[1].rstrip("/")

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait(timeout=10)
        cls.service.stdout.close()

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
                       "/articles/../feeds.json", "/nothing"]:
            with self.subTest(target=target):
                with self.assertRaises(urllib.error.HTTPError) as failure:
                    fetch(self.base + target)
                self.assertEqual(failure.exception.code, 404)


if __name__ == "__main__":
    unittest.main()
