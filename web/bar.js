// The bar under the grid tells only what is true now: one notice at a time, each with its
// cause; a later notice replaces an earlier one, a notice goes when its cause ends (the page's
// sound playing again ends a lost sound), and a new run of the program starts with none. Its
// links and switches hand the keyboard back to the grid, so a click on them never leaves the
// keys on a link (where Enter would download another copy).
"use strict";

window.zephyrtoneBar = (() => {
  const box = document.getElementById("notice");
  let cause = null;
  let focusGrid = () => {};
  let told = () => {};

  // Lines of the program's standard error that tell of its sound output; each of them ends
  // when the page's sound plays again.
  const SOUND_LINE = /^zephyrtone: (sound device lost|no sound device)\b/;

  function tell(text, why) {
    box.textContent = text;
    box.hidden = false;
    cause = why;
    told(text);
  }

  // Takes the notice away if `why` is what it is there for.
  function end(why) {
    if (cause !== why) return;
    box.hidden = true;
    box.textContent = "";
    cause = null;
  }

  function clear() {
    end(cause);
  }

  function causeOfLine(line) {
    return SOUND_LINE.test(line) ? "sound" : "program";
  }

  // A pointer on one of the bar's controls does not take the keyboard from the grid, and a
  // click (or Enter on it, for a keyboard's user) gives it back after the control has acted.
  function handsBack(element) {
    element.addEventListener("mousedown", (event) => event.preventDefault());
    element.addEventListener("click", () => setTimeout(() => focusGrid(), 0));
  }

  function setFocusGrid(focus) {
    focusGrid = focus;
  }

  // `listener(text)` hears each notice as it is told (the screen reader's live region).
  function setTold(listener) {
    told = listener;
  }

  return {tell, end, clear, causeOfLine, handsBack, setFocusGrid, setTold,
          cause: () => cause};
})();
