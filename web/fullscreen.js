// Full screen, where the keys the browser keeps for itself reach the program: in full screen
// the page asks the Keyboard Lock API (Chromium's; other engines have none) for Ctrl-W, Ctrl-N,
// Ctrl-T, Ctrl-PgUp and Ctrl-PgDn, which the line editor reads as keys of their own, and for
// Esc, which the generator leaves by (with Esc locked, the browser leaves full screen on Esc
// held down instead).
"use strict";

window.zephyrtoneFullScreen = (() => {
  const LOCKED = ["Escape", "KeyW", "KeyN", "KeyT", "PageUp", "PageDown"];
  // What the page asked and got, for the test face: null before full screen.
  const state = {fullScreen: false, asked: null, locked: false, reason: null};

  function lockKeys() {
    const keyboard = navigator.keyboard;
    state.asked = LOCKED.slice();
    if (!keyboard || typeof keyboard.lock !== "function") {
      state.locked = false;
      state.reason = "this browser has no Keyboard Lock";
      return;
    }
    keyboard.lock(LOCKED).then(() => {
      state.locked = document.fullscreenElement !== null;
      state.reason = null;
    }, (failure) => {
      state.locked = false;
      state.reason = String(failure);
    });
  }

  function changed() {
    state.fullScreen = document.fullscreenElement != null;
    if (state.fullScreen) {
      lockKeys();
    } else {
      if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
      state.locked = false;
    }
  }

  // `button` switches full screen on and off; `tell(text)` says why it could not.
  function attach(button, tell) {
    const root = document.documentElement;
    if (!root.requestFullscreen) {
      button.hidden = true;
      return;
    }
    document.addEventListener("fullscreenchange", changed);
    button.addEventListener("click", (event) => {
      event.preventDefault();
      const asked = document.fullscreenElement ? document.exitFullscreen()
                                               : root.requestFullscreen({navigationUI: "hide"});
      if (asked && asked.catch) asked.catch((failure) => tell("No full screen: " + failure));
    });
  }

  return {attach, state};
})();
