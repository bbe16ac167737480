// A link to a tone: the page's address with a start value as its fragment, "#440" or
// "#f=440". The page opened so goes straight into the generator at that value: its first key
// or tap (the gesture the browser needs to start the sound) stands for any key at the title,
// 1 Enter at the menu, the value and Enter at the generator's prompt, so the program reads the
// value exactly as its prompt reads a typed line ("#5" gives 37, "#abc" its "Redo from start").
"use strict";

window.zephyrtoneLink = (() => {
  // The prompt's longest line; and only what a key types: printable ASCII.
  const MOST_BYTES = 255;
  const TYPEABLE = /^[\x20-\x7e]*$/;

  function fromFragment(fragment) {
    const match = /^#(?:f=)?(.+)$/.exec(fragment);
    if (!match) return null;
    let line = match[1];
    try {
      line = decodeURIComponent(line);
    } catch (failure) {
      // Not percent-encoded as it should be: taken as it stands.
    }
    return {line, typeable: TYPEABLE.test(line) && line.length <= MOST_BYTES};
  }

  const start = fromFragment(location.hash);
  let pending = start !== null && start.typeable;

  // The keys the first key or tap stands for, once; null after that or without a link.
  function take() {
    if (!pending) return null;
    pending = false;
    return " 1\r" + start.line + "\r";
  }

  // The link to the generator's value on `term`'s screen now, or null when its value line is
  // not shown.
  function toValue(term) {
    const buffer = term.buffer.active;
    const row = buffer.getLine(buffer.baseY);
    const match = row && /^ (\d+) Hz {4}\S+ KHz$/.exec(row.translateToString(true).trimEnd());
    if (!match) return null;
    return location.origin + location.pathname + location.search + "#" + match[1];
  }

  return {start, take, pending: () => pending, toValue};
})();
