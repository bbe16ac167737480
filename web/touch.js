// Keys on the screen, under the grid, for a device without a physical keyboard (a coarse
// pointer, or the bar's Keys switch): the digits and what the prompts take besides (. - E & H
// O), Enter, Backspace, Esc, the line editor's Left, Right, Home, End, Ins and Del, and the
// generator's eight step keys under their steps. A tap sends the very bytes xterm.js sends for
// the key (the cursor keys as its cursor-key mode has them), so the program cannot tell a tap
// from a key. Taps act on click, the event a browser counts as the gesture that may start the
// sound (a touch's pointerdown is not one).
"use strict";

window.zephyrtoneTouch = (() => {
  // [label, bytes or a cursor key's final byte (C for "cursor"), name for a screen reader]
  const ROWS = [
    [["+1", "q"], ["+10", "w"], ["+100", "e"], ["+1000", "r"], ["7"], ["8"], ["9"]],
    [["\u22121", "a"], ["\u221210", "s"], ["\u2212100", "d"], ["\u22121000", "f"], ["4"], ["5"],
     ["6"]],
    [[".", "."], ["-", "-"], ["E"], ["&"], ["1"], ["2"], ["3"]],
    [["H"], ["O"], ["Ins", "\x1b[2~", "Insert"], ["Del", "\x1b[3~", "Delete"], ["0"],
     ["\u232b", "\x7f", "Backspace"], ["Enter", "\r"]],
    [["Esc", "\x1b", "Escape"], ["Home", {cursor: "H"}], ["\u2190", {cursor: "D"}, "Left"],
     ["\u2192", {cursor: "C"}, "Right"], ["End", {cursor: "F"}]],
  ];
  const STEPS = {q: "+1", w: "+10", e: "+100", r: "+1000", a: "-1", s: "-10", d: "-100",
                 f: "-1000"};

  let panel = null;
  let term = null;
  let send = () => {};
  let changed = () => {};
  let chosen = null;  // the bar's switch, once used: true or false; null: the pointer decides
  const coarse = window.matchMedia ? window.matchMedia("(pointer: coarse)") : null;

  function bytesOf(key) {
    if (typeof key !== "object") return key;
    const core = term && term._core && term._core.coreService;
    const application = core && core.decPrivateModes.applicationCursorKeys;
    return (application ? "\x1bO" : "\x1b[") + key.cursor;
  }

  function build(container) {
    panel = container;
    for (const row of ROWS) {
      const line = document.createElement("div");
      line.className = "keys-row";
      for (const [label, key = label, name] of row) {
        const button = document.createElement("button");
        button.type = "button";
        button.textContent = label;
        button.dataset.label = label;
        if (name) button.setAttribute("aria-label", name);
        if (STEPS[key]) {
          button.className = "step";
          button.title = STEPS[key] + " Hz (" + key + ")";
        }
        // The grid keeps the keyboard's focus (no soft keyboard pops up for a tap here).
        button.addEventListener("pointerdown", (event) => event.preventDefault());
        button.addEventListener("mousedown", (event) => event.preventDefault());
        button.addEventListener("click", () => send(bytesOf(key)));
        line.appendChild(button);
      }
      panel.appendChild(line);
    }
  }

  function shown() {
    return chosen !== null ? chosen : coarse !== null && coarse.matches;
  }

  function update() {
    if (!panel) return;
    const show = shown();
    if (panel.hidden === !show) return;
    panel.hidden = !show;
    changed(show);
  }

  // `options`: the panel's element, the terminal, the page's way in for keys (the same as
  // xterm.js's onData), what to do when the panel comes or goes (fit the grid again), and the
  // bar's switch.
  function attach(options) {
    term = options.term;
    send = options.send;
    changed = options.changed || changed;
    build(options.panel);
    panel.hidden = true;
    if (coarse !== null && coarse.addEventListener) coarse.addEventListener("change", update);
    const toggle = options.toggle;
    if (toggle) {
      toggle.checked = shown();
      toggle.addEventListener("change", () => {
        chosen = toggle.checked;
        update();
      });
      if (coarse !== null && coarse.addEventListener) {
        coarse.addEventListener("change", () => {
          toggle.checked = shown();
        });
      }
    }
    update();
  }

  // A soft keyboard's key comes as keyCode 229 with its text in the input event after it.
  // xterm.js looks for that text a moment after the key (a timeout) and, having seen the key,
  // leaves the input event alone: an input that comes after its look (the two are separate
  // tasks) is lost. Such a text is sent here, once: only when xterm.js sent nothing for it.
  function catchLateInput(terminal, sendText) {
    const area = terminal.textarea;
    if (!area) return;
    let waiting = false;
    let sent = false;
    terminal.onData(() => {
      sent = true;
    });
    area.addEventListener("keydown", (event) => {
      if (event.keyCode !== 229) return;
      waiting = true;
      sent = false;
    });
    area.addEventListener("keyup", (event) => {
      if (event.keyCode === 229) setTimeout(() => (waiting = false), 0);
    });
    area.addEventListener("input", (event) => {
      if (!waiting || event.inputType !== "insertText" || !event.data || event.isComposing) {
        return;
      }
      const text = event.data;
      sent = false;
      // After xterm.js's own look, which a timeout set at the key has queued before this one.
      setTimeout(() => {
        if (!sent) sendText(text);
        sent = true;
      }, 0);
    });
  }

  return {attach, shown, catchLateInput};
})();
