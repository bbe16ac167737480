"""The page on any static host: served without the isolation headers it isolates itself through
its own service worker (one reload at the first visit, none after), never reloads in a loop
where that cannot work, plays after one visit with the server stopped, keeps its files under
the build's version, and offers itself for installing (its manifest and icon).

Usage: /usr/bin/python3 test_web_hosting.py path/to/build/web
"""

import json
import shutil
import tempfile
import time
import unittest
from pathlib import Path

import zt_web
import page_walks
from zt_web import Suite, setUpModule, tearDownModule  # noqa: F401  (the suite's set-up)

# The page's marks of what its worker did: how it was loaded, by whom, and isolated or not.
LOAD_STATE = """JSON.stringify({
  isolated: self.crossOriginIsolated === true,
  controlled: !!(navigator.serviceWorker && navigator.serviceWorker.controller),
  navigation: performance.getEntriesByType("navigation")[0].type,
  state: window.zephyrtone ? window.zephyrtone.state : null,
})"""


def load_state(page):
    return json.loads(page.evaluate(LOAD_STATE))


def navigations(page):
    """How many times the tab's top frame navigated (a reload counts) since it was opened."""
    return sum(1 for method, params in list(page.events.queue)
               if method == "Page.frameNavigated" and "parentId" not in params["frame"])


def settled(page):
    """The page's state once it no longer changes its mind: not loading, not reloading."""
    state = page.state()
    return state if state not in (None, "loading", "isolating") else None


class StaticHost(unittest.TestCase):
    def test_without_headers_it_plays_and_after_one_visit_also_offline(self):
        with zt_web.WebServer(Suite.folder, plain=True) as server:
            page = zt_web.start_page(server=server, query="?tap")
            try:
                loaded = load_state(page)
                self.assertEqual(loaded, {"isolated": True, "controlled": True,
                                          "navigation": "reload", "state": "running"},
                                 "the first visit is not isolated by one reload")
                page_walks.to_generator(page, "440", " 440 Hz    .44 KHz")
                page_walks.assert_plays(page, 440)
            finally:
                page.close()
            # A later visit is isolated at once, with no reload.
            page = zt_web.start_page(server=server, query="?tap")
            try:
                self.assertEqual(load_state(page)["navigation"], "navigate")
                self.assertTrue(load_state(page)["isolated"])
                self.assertEqual(navigations(page), 1, "a later visit reloaded")
            finally:
                page.close()
            url = server.url
        # The server is gone: the worker's copies open the page, and it plays.
        page = Suite.browser.new_page()
        try:
            page.load(url + "?tap")
            zt_web.poll(lambda: settled(page), zt_web.START_TIMEOUT_S,
                        lambda: f"the page does not open offline: {load_state(page)}")
            self.assertEqual(load_state(page)["state"], "running", page.console[-10:])
            self.assertTrue(load_state(page)["isolated"])
            page.focus()
            page_walks.to_generator(page, "1000", " 1000 Hz    1 KHz")
            page_walks.assert_plays(page, 1000)
        finally:
            page.close()

    def test_no_reload_loop_where_the_worker_cannot_isolate(self):
        """Where the worker is gone round (as a hard reload does, or DevTools' bypass), the page
        reloads once, then stays; from file:// (no service workers) it never reloads."""
        with zt_web.WebServer(Suite.folder, plain=True) as server:
            page = Suite.browser.new_page()
            try:
                page.send("Network.setBypassServiceWorker", {"bypass": True})
                page.load(server.url)
                self.assert_stays(page, 2)
            finally:
                page.close()
        page = Suite.browser.new_page()
        try:
            page.load((Suite.folder / "index.html").as_uri())
            self.assert_stays(page, 1)
        finally:
            page.close()

    def assert_stays(self, page, loads):
        state = zt_web.poll(lambda: settled(page), zt_web.START_TIMEOUT_S,
                            lambda: f"the page does not settle: {load_state(page)}")
        # Longer than the page waits for its worker before it reloads anyway.
        deadline = time.monotonic() + 7
        while time.monotonic() < deadline:
            self.assertEqual(navigations(page), loads, f"reloaded again (state {state!r})")
            time.sleep(0.5)
        self.assertFalse(load_state(page)["isolated"])
        self.assertNotEqual(page.state(), "isolating")

    def test_a_new_build_replaces_the_kept_files(self):
        with tempfile.TemporaryDirectory(prefix="zt-web-build-") as copy:
            shutil.copytree(Suite.folder, copy, dirs_exist_ok=True)
            with zt_web.WebServer(copy, plain=True) as server:
                page = zt_web.start_page(server=server)
                try:
                    first = self.kept(page)
                    self.assertEqual(len(first), 1, first)
                    self.assertIn("page.js", self.kept_files(page))
                    # A rebuilt page.js, and the build's new version in its worker.
                    worker = Path(copy) / "sw.js"
                    text = worker.read_text()
                    version = first[0].removeprefix("zephyrtone-")
                    worker.write_text(text.replace(version, "rebuilt" + version[7:]))
                    (Path(copy) / "page.js").write_text(
                        (Path(copy) / "page.js").read_text() + "\n// rebuilt\n")
                    page.evaluate("navigator.serviceWorker.getRegistration()"
                                  ".then(r => r.update())")
                    zt_web.poll(lambda: self.kept(page) == ["zephyrtone-rebuilt" + version[7:]],
                                zt_web.START_TIMEOUT_S,
                                lambda: f"the old build is still kept: {self.kept(page)}")
                    kept_page = page.evaluate(
                        "caches.open('zephyrtone-rebuilt%s').then(c => c.match('page.js'))"
                        ".then(r => r.text())" % version[7:])
                    self.assertTrue(kept_page.endswith("// rebuilt\n"),
                                    "the new cache keeps the old page.js")
                finally:
                    page.close()

    @staticmethod
    def kept(page):
        return sorted(page.evaluate("caches.keys()"))

    @staticmethod
    def kept_files(page):
        return [url.rsplit("/", 1)[-1] for url in page.evaluate(
            "caches.keys().then(k => caches.open(k[0])).then(c => c.keys())"
            ".then(r => r.map(q => q.url))")]


class Installable(unittest.TestCase):
    def test_the_manifest_parses_and_its_icon_is_served(self):
        with zt_web.WebServer(Suite.folder, plain=True) as server:
            page = zt_web.start_page(server=server)
            try:
                manifest = page.evaluate(MANIFEST)
                self.assertEqual(manifest["status"], 200)
                fields = manifest["json"]
                self.assertEqual(fields["name"], "Zephyrtone")
                self.assertIn(fields["display"], ("standalone", "fullscreen", "minimal-ui"))
                self.assertEqual(page.evaluate(f"new URL({json.dumps(fields['start_url'])}, "
                                               f"{json.dumps(manifest['url'])}).href"),
                                 server.url)
                self.assertTrue(fields["icons"], "no icon")
                for icon in fields["icons"]:
                    served = page.evaluate(ICON % json.dumps(icon["src"]))
                    self.assertEqual(served["status"], 200, icon)
                    self.assertEqual(served["type"], icon["type"])
                    self.assertGreater(served["width"], 0, "the icon does not draw")
                # Chromium's own reading of it, as its install offer takes it.
                parsed = page.send("Page.getAppManifest")
                self.assertEqual(parsed.get("errors"), [], parsed)
                self.assertTrue(parsed["url"].endswith("manifest.webmanifest"), parsed)
            finally:
                page.close()


MANIFEST = """(async () => {
  const link = document.querySelector('link[rel="manifest"]');
  const response = await fetch(link.href);
  return {status: response.status, url: response.url, json: await response.json()};
})()"""

ICON = """(async () => {
  const url = new URL(%s, document.querySelector('link[rel="manifest"]').href).href;
  const response = await fetch(url);
  const type = (response.headers.get("content-type") || "").split(";")[0];
  const image = new Image();
  image.src = URL.createObjectURL(await response.blob());
  await image.decode();
  return {status: response.status, type, width: image.naturalWidth};
})()"""


if __name__ == "__main__":
    zt_web.main()
