// What a screen reader gets of the page: the grid's 25 rows as text in the accessibility tree
// (a copy of xterm.js's buffer in an element that is out of sight but not hidden), and a polite
// live region that says, once each and in whole lines, what a listener needs: each new value
// line of the generator, each prompt (with the question it asks) and what it refuses, each
// notice of the bar, and the end. Nothing else: a screen drawn again as it was says nothing, a
// typed key is left to the screen reader's own echo, and a new screen's text (the menu's
// choices, the about screen) is in the tree to be read, not said.
//
// It works only when xterm.js has written something: nothing here wakes while the screen is
// unchanged.
"use strict";

window.zephyrtoneReader = (() => {
  const VALUE_LINE = /^ \d+ Hz {4}\S+ KHz$/;
  const ANY_KEY = /^(Press|Hit) any key\b/;
  // Lines said at most, kept in the region for a screen reader that reads it late.
  const KEPT_LINES = 8;

  let term = null;
  let tree = null;
  let region = null;
  let rows = [];
  let seen = [];  // each row as last looked at
  let lastValue = null;
  let lastPrompt = null;  // {row, text} of the prompt said last on this screen
  let pending = false;

  function rowText(y) {
    const buffer = term.buffer.active;
    const line = buffer.getLine(buffer.baseY + y);
    return line ? line.translateToString(true).trimEnd() : "";
  }

  function say(text) {
    if (!text) return;
    const line = document.createElement("p");
    line.textContent = text;
    region.appendChild(line);
    while (region.childNodes.length > KEPT_LINES) region.removeChild(region.firstChild);
  }

  // The question a prompt row asks: its own text, or for a bare "?" the nearest line above it
  // that ends in a question mark (the menu's "What would you like to do?").
  function question(now, y) {
    if (now[y] !== "?") return now[y];
    for (let above = y - 1; above >= 0; above--) {
      if (now[above].endsWith("?")) return now[above];
    }
    return now[y];
  }

  function look() {
    pending = false;
    const buffer = term.buffer.active;
    const cursor = buffer.cursorY;
    const now = [];
    for (let y = 0; y < term.rows; y++) now.push(rowText(y));
    for (let y = 0; y < now.length; y++) {
      if (now[y] !== seen[y] && rows[y]) rows[y].textContent = now[y] || "\u00a0";
    }
    const changed = now.map((text, y) => text !== seen[y]);
    if (!changed.some((c) => c)) return;
    // A row that only grew is a typed line's echo (or a prompt being written out).
    const grew = now.map((text, y) => seen[y] !== "" && text.startsWith(seen[y]));
    // Still the line typed after the prompt said last: keys typed and erased there.
    const typing = (y) => lastPrompt !== null && lastPrompt.row === y &&
                          now[y].startsWith(lastPrompt.text) && seen[y].startsWith(lastPrompt.text);
    // A new screen: the top row written again, not added to or typed on.
    const newScreen = changed[0] && !grew[0] && !typing(0);
    const said = [];
    // The generator's value line, when it is a new value.
    if (changed[0] && VALUE_LINE.test(now[0])) {
      if (now[0] !== lastValue) said.push(now[0]);
      lastValue = now[0];
    } else if (changed[0]) {
      lastValue = null;
    }
    // A prompt: the cursor's row waiting after "? ", or a line asking for any key.
    let prompt = -1;
    if (changed[cursor] && /\?$/.test(now[cursor]) && buffer.cursorX === now[cursor].length + 1) {
      prompt = cursor;
    }
    for (let y = 0; y < now.length && prompt < 0; y++) {
      if (changed[y] && ANY_KEY.test(now[y])) prompt = y;
    }
    if (newScreen) lastPrompt = null;
    // The same prompt again on its own row, nothing else changed: the typed line erased back to
    // it (Backspace, Esc), not a new question.
    const only = changed.filter((c) => c).length === 1;
    if (prompt >= 0 && only && lastPrompt !== null && lastPrompt.row === prompt &&
        lastPrompt.text === now[prompt]) {
      prompt = -1;
    }
    if (prompt >= 0) {
      lastPrompt = {row: prompt, text: now[prompt]};
      // On the same screen, what came between the typed line and the new prompt: the refusal
      // ("Redo from start", an error's message).
      if (!newScreen) {
        for (let y = 0; y < prompt; y++) {
          if (changed[y] && !grew[y] && !typing(y) && now[y] && y !== cursor) said.push(now[y]);
        }
      }
      said.push(question(now, prompt));
    }
    seen = now;
    for (const text of said) say(text);
  }

  function changedScreen() {
    if (pending) return;
    pending = true;
    // Once per frame at most, after xterm.js has taken in the write.
    requestAnimationFrame(look);
  }

  // `treeElement` gets the rows, `regionElement` is the live region.
  function attach(terminal, treeElement, regionElement) {
    term = terminal;
    tree = treeElement;
    region = regionElement;
    for (let y = 0; y < term.rows; y++) {
      const row = document.createElement("div");
      row.textContent = "\u00a0";
      tree.appendChild(row);
      rows.push(row);
      seen.push("");
    }
    term.onWriteParsed(changedScreen);
  }

  // A new run: the screen starts empty, and its first value line is new.
  function reset() {
    lastValue = null;
    lastPrompt = null;
  }

  return {attach, say, reset};
})();
