// Registers the page's service worker (sw.js) at every load, and where the page is not yet
// cross-origin isolated because the worker did not answer its load (the first visit, a reload
// that went around it), reloads the page once through it.
//
// No reload loop: the reload is tried only where service workers exist (not from file://, not in
// a private mode without them), only while no worker controls the page (a controlled page that
// is still not isolated would stay so), and at most once per load the user made: a mark in the
// tab's session storage says a reload was tried, and the load after it takes the mark away.
"use strict";

window.zephyrtoneIsolation = (() => {
  const MARK = "zephyrtone-isolating";
  // Reload even when the worker never becomes ready, so the page does not wait forever.
  const READY_TIMEOUT_MS = 5000;
  const workers = "serviceWorker" in navigator && /^https?:$/.test(location.protocol) ?
      navigator.serviceWorker : null;
  let registration = null;
  if (workers) {
    registration = workers.register("sw.js").catch((failure) => {
      console.log("the page's service worker did not register: " + failure);
      return null;
    });
  }

  function storage() {
    try {
      return window.sessionStorage;
    } catch (failure) {
      return null;
    }
  }

  const session = storage();
  const tried = session !== null && session.getItem(MARK) !== null;
  if (tried) session.removeItem(MARK);

  // True when the page is about to reload itself (it should then start nothing).
  function reloadOnce() {
    if (self.crossOriginIsolated || tried || !workers || workers.controller || session === null) {
      return false;
    }
    try {
      session.setItem(MARK, String(Date.now()));
    } catch (failure) {
      return false;
    }
    let reloaded = false;
    const reload = () => {
      if (reloaded) return;
      reloaded = true;
      location.reload();
    };
    registration.then(() => workers.ready).then(reload, reload);
    setTimeout(reload, READY_TIMEOUT_MS);
    return true;
  }

  return {reloadOnce, registration};
})();
