"""What a screen reader gets of the page, from Chromium's accessibility tree (DevTools'
Accessibility domain; Chromium only): the grid's rows as text, and a polite live region that
says each prompt, each refusal, each new value line, each notice and the end, once each in
whole lines, and nothing else (no redrawn screen, no typed key, nothing while the screen stays).

Usage: /usr/bin/python3 test_web_reader.py path/to/build/web
"""

import time
import unittest

import zt_web  # noqa: I001  (puts the terminal tests' helpers on the path)
from zt_web import setUpModule, tearDownModule  # noqa: F401  (the suite's set-up)
import page_walks
from zt_e2e import MENU, PROMPT, Screen

# Every line the live region gains, in order.
WATCH_SAID = """(() => {
  const region = document.getElementById("said");
  window.__said = Array.from(region.childNodes, (node) => node.textContent);
  new MutationObserver((changes) => {
    for (const change of changes)
      for (const node of change.addedNodes) window.__said.push(node.textContent);
  }).observe(document.getElementById("said"), {childList: true});
})()"""

ASKED = "What initial value would you like?"
MENU_QUESTION = "What would you like to do?"


def ax_texts(page):
    """The accessibility tree's text, and its live regions' text: ([names], {politeness: text})."""
    nodes = page.send("Accessibility.getFullAXTree")["nodes"]
    by_id = {node["nodeId"]: node for node in nodes}
    texts = [node.get("name", {}).get("value", "") for node in nodes
             if node.get("role", {}).get("value") == "StaticText"]
    regions = {}
    for node in nodes:
        live = {p["name"]: p["value"].get("value") for p in node.get("properties", [])}
        if live.get("live") in ("polite", "assertive"):
            said, todo = [], list(node.get("childIds", []))
            while todo:
                child = by_id.get(todo.pop(0))
                if child is None:
                    continue
                if child.get("role", {}).get("value") == "StaticText":
                    said.append(child.get("name", {}).get("value", ""))
                todo[:0] = child.get("childIds", [])
            regions[live["live"]] = said
    return texts, regions


class ScreenReader(unittest.TestCase):
    def test_the_rows_in_the_tree_and_the_live_region_says_each_line_once(self):
        page = zt_web.start_page(query="?tap")
        try:
            page.evaluate(WATCH_SAID)
            said = []

            def says(*lines):
                said.extend(lines)
                zt_web.poll(lambda: page.evaluate("window.__said") == said,
                            zt_web.DEFAULT_TIMEOUT_S,
                            lambda: f"the live region says {page.evaluate('window.__said')}, "
                                    f"want {said}")

            page.wait_for_text(page_walks.TITLE_TEXT)
            says(page_walks.TITLE_TEXT)
            texts, _ = zt_web.poll(lambda: (lambda t: t if page_walks.TITLE_TEXT in t[0]
                                            else None)(ax_texts(page)),
                                   zt_web.DEFAULT_TIMEOUT_S, lambda: "no title in the tree")
            self.assertIn("Welcome to the Zephyrtone.", texts)
            page.type("x")
            page.wait_for_screen(MENU)
            says(MENU_QUESTION)
            page.type("1")
            page.keys("Enter")
            page.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
            says(ASKED)
            page.type("440")
            page.keys("Enter")
            page.wait_for_screen(page_walks.value_screen(" 440 Hz    .44 KHz"))
            says(" 440 Hz    .44 KHz")
            self.assertIn(" 440 Hz    .44 KHz", ax_texts(page)[0])
            page.type("q")
            page.wait_for_screen(page_walks.value_screen(" 441 Hz    .441 KHz"))
            says(" 441 Hz    .441 KHz")
            texts, regions = ax_texts(page)
            self.assertIn(" 441 Hz    .441 KHz", texts)
            self.assertIn(" 441 Hz    .441 KHz", regions.get("polite", []), regions)
            # The tone plays on and the screen stays: nothing more is said.
            page_walks.assert_plays(page, 441)
            time.sleep(1.5)  # a stretch of nothing, not a wait for something
            says()
            # A step that changes nothing (+1000 at the top) says nothing either.
            page.keys("Escape")
            page.wait_for_screen(MENU)
            says(MENU_QUESTION)
            # A refused line: its refusal and the prompt again; the typed keys and their
            # erasing never.
            page.type("1")
            page.keys("Enter")
            page.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
            says(ASKED)
            page.type("12")
            page.wait_for_text(PROMPT + "12")
            page.keys("BSpace", "BSpace")
            page.wait_for_screen(Screen.of([PROMPT], 1, len(PROMPT) + 1, True))
            page.type("abc")
            page.keys("Enter")
            page.wait_for_screen(Screen.of([PROMPT + "abc", "", "Redo from start", PROMPT], 4,
                                           len(PROMPT) + 1, True))
            says("Redo from start", ASKED)
            page.type("32767")
            page.keys("Enter")
            page.wait_for_screen(page_walks.value_screen(" 32767 Hz    32.767 KHz"))
            says(" 32767 Hz    32.767 KHz")
            page.type("q")  # already at the top: the same line again
            page.keys("Escape")
            page.wait_for_screen(MENU)
            says(MENU_QUESTION)
            # The end, in the bar's words.
            page.type("4")
            page.keys("Enter")
            self.assertEqual(page.wait_for_exit(), 0)
            ended = zt_web.poll(lambda: page.text_of("#ended"), zt_web.DEFAULT_TIMEOUT_S,
                                lambda: "no end in the bar")
            says(ended)
        finally:
            page.close()


if __name__ == "__main__":
    zt_web.main()
