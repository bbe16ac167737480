// The page around the program: xterm.js as its 80x25 console, the AudioContext and worklet as its
// speaker, and the program itself (compiled from the same C++ as the terminal build) in a worker
// of its own (host.js). The page only carries bytes: keys to the program, the program's output
// into xterm.js.
//
// It runs one of two ways, chosen once here at the start (choosePath) and named in
// zephyrtone.path:
// - "shared-memory": where the page has SharedArrayBuffer and is cross-origin isolated,
//   zephyrtone.js with its threads; the keys go into a ring in its memory, the sound comes
//   through a ring there that the worklet reads;
// - "one-thread": where it has not (an engine without shared memory, such as WebKitGTK; a host
//   that sends no isolation headers; a page in another site's frame), zephyrtone-one-thread.js,
//   the same program without threads on the host's one thread; the keys are posted to the
//   host, the sound comes to the worklet over a MessagePort between the two.
// Where neither can run (no WebAssembly, no workers), the page says so and nothing starts.
"use strict";

(() => {
  const params = new URLSearchParams(location.search);
  const flags = {
    record: params.has("record"),
    tap: params.has("tap"),
    autostart: params.has("autostart"),
    // For measuring the two ways side by side in one browser: one thread even where the page
    // could share memory.
    oneThread: params.has("one-thread"),
    // A test hook: the worklet pulls its ring this many quanta at a time (web/worklet.js).
    pull: Number(params.get("pull")) || 1,
    // The context's rate: 48 kHz, the program's own, unless a test asks for the rate another
    // engine or device would give (the worklet then resamples).
    rate: Number(params.get("rate")) || 48000,
  };
  const RECORDING_FILE = "/zephyrtone.wav";
  // The context's states as the program reads them (machine/sound/web_audio_sound_device.hpp).
  const AUDIO_CODES = {running: 1, suspended: 2, interrupted: 3, closed: 4};
  const KEY_RING_BYTES = 4096;
  // Page offsets 4 and 20 (the ring header's words 1 and 5).
  const PAGE_AUDIO = 5;

  // The speaker: one AudioContext for the page's life, asked for 48 kHz, started on a key.
  const audio = {context: null, node: null, ready: null, ring: null, port: null, failed: false,
                 tapRequests: new Map()};

  // Whether the program's threads can share their memory with the worklet here: only on a
  // cross-origin isolated page of an engine that gives such a page SharedArrayBuffer.
  function sharedMemoryUsable() {
    return self.crossOriginIsolated === true && typeof SharedArrayBuffer === "function";
  }

  function choosePath() {
    if (typeof WebAssembly !== "object" || typeof Worker !== "function") return null;
    return sharedMemoryUsable() && !flags.oneThread ? "shared-memory" : "one-thread";
  }
  const path = choosePath();

  const endedBox = document.getElementById("ended");
  const download = document.getElementById("download");
  const recordSwitch = document.getElementById("record");

  const z = {
    term: null,
    path: path || "none",
    state: "loading",
    exitStatus: null,
    audioState: () => (audio.context ? audio.context.state : "none"),
    // The page's AudioContext, for tests that suspend and resume it, and to map its frames to
    // the page's clock (getOutputTimestamp) for a key's way to the speaker.
    audioContext: () => audio.context,
    // performance.now() of every key xterm.js gave the page, in order.
    keyTimes: [],
    restart: () => start(),
    recording: () => recording(),
    tapped: () => tapped(),
    tapReset: () => audio.node && audio.node.port.postMessage({cmd: "tapReset"}),
  };
  window.zephyrtone = z;

  const bar = window.zephyrtoneBar;
  // The page's own notices (what it cannot do) stay until a new run.
  function notice(text) {
    bar.tell(text, "page");
  }

  if (path === "one-thread" && !flags.oneThread && window.zephyrtoneIsolation &&
      window.zephyrtoneIsolation.reloadOnce()) {
    // The page's service worker makes the next load isolated.
    z.state = "isolating";
    return;
  }
  if (path === null) {
    notice("This browser cannot run the program: it has no " +
           (typeof WebAssembly !== "object" ? "WebAssembly." : "web workers."));
    z.state = "unavailable";
    return;
  }

  // The console: light grey on black, the PC's 80x25, never reflowed; the font follows the window.
  const FONT = '"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", monospace';
  const grey = "#aaaaaa";
  const term = new Terminal({
    cols: 80,
    rows: 25,
    scrollback: 0,
    fontFamily: FONT,
    fontSize: 16,
    lineHeight: 1,
    letterSpacing: 0,
    cursorBlink: true,
    cursorStyle: "block",
    // Box and block characters drawn to fill the cell, as the PC's glyphs do.
    customGlyphs: true,
    drawBoldTextInBrightColors: false,
    macOptionIsMeta: true,
    theme: {
      background: "#000000",
      foreground: grey,
      cursor: grey,
      cursorAccent: "#000000",
      black: "#000000",
      white: grey,
    },
  });
  z.term = term;
  term.open(document.getElementById("screen"));
  // The rows in the accessibility tree and the live region (web/reader.js).
  const reader = window.zephyrtoneReader;
  if (reader) {
    reader.attach(term, document.getElementById("reader"), document.getElementById("said"));
    window.zephyrtoneBar.setTold((text) => reader.say(text));
  }

  // The largest font at which 80x25 cells fit the window.
  function fitFont() {
    const screen = term.element.querySelector(".xterm-screen");
    if (!screen) return;
    // Measured as laid out, unscaled.
    term.element.style.transform = "";
    document.getElementById("screen").style.height = "";
    const width = window.innerWidth;
    const height = window.innerHeight - document.getElementById("bar").offsetHeight -
                   document.getElementById("keys").offsetHeight;
    let size = term.options.fontSize;
    for (let step = 0; step < 4; step++) {
      const box = screen.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) break;
      const next = Math.max(6, Math.floor(size * Math.min(width / box.width, height / box.height)));
      if (next === size) break;
      size = next;
      term.options.fontSize = size;
    }
    while (size > 6) {
      const box = screen.getBoundingClientRect();
      if (box.width <= width && box.height <= height) break;
      size -= 1;
      term.options.fontSize = size;
    }
    // Below the smallest font that still draws its glyphs (6 px) the grid is scaled down as a
    // picture, so that all of it and the bar stay in the smallest window.
    const box = screen.getBoundingClientRect();
    const scale = Math.min(1, width / box.width, Math.max(0, height) / box.height);
    if (box.width > 0 && box.height > 0 && scale < 1) {
      term.element.style.transformOrigin = "top center";
      term.element.style.transform = "scale(" + scale + ")";
      document.getElementById("screen").style.height = Math.floor(box.height * scale) + "px";
    }
  }
  let fitPending = false;
  function fitSoon() {
    if (fitPending) return;
    fitPending = true;
    requestAnimationFrame(() => {
      fitPending = false;
      fitFont();
    });
  }
  window.addEventListener("resize", fitSoon);
  // The bar and the screen's keys take more or fewer rows as the window's width changes, which
  // can follow the window's own resize event: the grid is fitted again when their size has.
  if (typeof ResizeObserver === "function") {
    const watch = new ResizeObserver(fitSoon);
    watch.observe(document.getElementById("bar"));
    watch.observe(document.getElementById("keys"));
  }
  fitFont();
  if (document.fonts) document.fonts.ready.then(fitFont);

  function setUpAudio() {
    const failed = (text) => {
      notice(text);
      audio.failed = text;
      tellAudioState();
    };
    if (typeof AudioContext !== "function" || typeof AudioWorkletNode !== "function") {
      failed("No sound: this browser has no Web Audio worklet; the program plays silently.");
      return;
    }
    try {
      audio.context = new AudioContext({sampleRate: flags.rate, latencyHint: "interactive"});
    } catch (failure) {
      failed("No sound: this browser's Web Audio did not start (" + failure + ").");
      return;
    }
    const context = audio.context;
    context.onstatechange = tellAudioState;
    audio.ready = context.audioWorklet.addModule("worklet.js").then(() => {
      audio.node = new AudioWorkletNode(context, "zephyrtone-speaker", {
        numberOfInputs: 0,
        numberOfOutputs: 1,
        outputChannelCount: [1],
        processorOptions: {tap: flags.tap, pull: flags.pull},
      });
      audio.node.port.onmessage = (event) => {
        const m = event.data;
        const done = audio.tapRequests.get(m.id);
        if (m.cmd === "tap" && done) {
          audio.tapRequests.delete(m.id);
          done(m);
        }
      };
      audio.node.connect(context.destination);
      if (audio.ring) attachRing();
      if (audio.port) attachPort();
    }).catch((failure) => failed("No sound: the audio worklet did not load (" + failure + ")."));
    if (flags.autostart) context.resume();
  }

  function startAudio() {
    if (audio.context && audio.context.state !== "running" && audio.context.state !== "closed") {
      audio.context.resume();
    }
  }

  // The program waits a moment at its start for the first answer (0 is none yet): a context that
  // runs already (?autostart) then plays from the program's first frame.
  function tellAudioState() {
    soundChanged();
    let code = 0;
    if (audio.failed) {
      code = AUDIO_CODES.closed;
    } else if (audio.context && audio.node) {
      code = AUDIO_CODES[audio.context.state] || 0;
    }
    if (audio.ring) {
      const header = new Int32Array(audio.ring.buffer, audio.ring.ptr, 8);
      Atomics.store(header, PAGE_AUDIO, code);
      Atomics.notify(header, PAGE_AUDIO);
    } else if (audio.port && (audio.port.attached || audio.failed)) {
      audio.port.run.host.postMessage({cmd: "audioState", code});
    }
  }

  // Without shared memory: a channel of the run's own between its host and the worklet, which
  // carries the frames one way and what was played the other.
  function attachPort() {
    const port = audio.port;
    if (!port || port.attached || !audio.node) return;
    const channel = new MessageChannel();
    audio.node.port.postMessage({cmd: "attachPort", port: channel.port1}, [channel.port1]);
    port.run.host.postMessage({cmd: "audioPort", port: channel.port2}, [channel.port2]);
    port.attached = true;
    tellAudioState();
  }

  function attachRing() {
    if (audio.node) {
      audio.node.port.postMessage({cmd: "attach", buffer: audio.ring.buffer,
                                   ptr: audio.ring.ptr});
    }
    tellAudioState();
  }

  let tapId = 0;
  function tapped() {
    if (!audio.node) return Promise.reject(new Error("no worklet"));
    const id = ++tapId;
    return new Promise((resolve) => {
      audio.tapRequests.set(id, (m) => {
        const ints = new Int16Array(m.samples.length);
        for (let i = 0; i < m.samples.length; i++) {
          // As the recording converts: x * 32767 to the nearest, ties to even, then clipped.
          const v = m.samples[i] * 32767;
          let r = Math.round(v);
          if (r - v === 0.5 && (r & 1) !== 0) r -= 1;
          ints[i] = Math.max(-32768, Math.min(32767, r));
        }
        const bytes = new Uint8Array(ints.buffer);
        let text = "";
        for (let i = 0; i < bytes.length; i += 0x8000) {
          text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        }
        resolve({rate: m.rate, samples: btoa(text), underruns: m.underruns,
                 firstFrame: m.firstFrame, ahead: m.ahead});
      });
      audio.node.port.postMessage({cmd: "tap", id});
    });
  }

  // The program: a fresh module on fresh workers for every run.
  let program = null;
  let pendingKeys = [];
  const encoder = new TextEncoder();

  function pushKeys() {
    const run = program;
    if (!run || !run.keys || pendingKeys.length === 0) return;
    if (path === "one-thread") {
      // The host puts them into the ring, and holds what does not fit yet.
      run.host.postMessage({cmd: "keys", bytes: pendingKeys});
      pendingKeys = [];
      return;
    }
    const header = new Int32Array(run.keys.buffer, run.keys.ptr, 2);
    const bytes = new Uint8Array(run.keys.buffer, run.keys.ptr + 8, KEY_RING_BYTES);
    let written = Atomics.load(header, 0);
    const taken = Atomics.load(header, 1);
    let put = 0;
    while (put < pendingKeys.length && ((written - taken) >>> 0) < KEY_RING_BYTES) {
      bytes[written & (KEY_RING_BYTES - 1)] = pendingKeys[put++];
      written = (written + 1) | 0;
    }
    pendingKeys = pendingKeys.slice(put);
    Atomics.store(header, 0, written);
    Atomics.notify(header, 0);
    if (pendingKeys.length > 0) setTimeout(pushKeys, 5);
  }

  // The keys of a link to a tone stand for the first key or tap (web/link.js).
  const toneLink = window.zephyrtoneLink;
  function keysIn(data) {
    z.keyTimes.push(performance.now());
    startAudio();
    if (z.state === "ended") {
      if (data === "\r") start();
      return;
    }
    const linked = toneLink ? toneLink.take() : null;
    if (linked !== null) data = linked;
    for (const byte of encoder.encode(data)) pendingKeys.push(byte);
    pushKeys();
  }
  term.onData(keysIn);
  document.addEventListener("pointerdown", (event) => {
    startAudio();
    // A tap on the screen's keys leaves the focus where it is: on a phone the terminal's focus
    // brings up the soft keyboard.
    if (!(event.target.closest && event.target.closest("#keys"))) term.focus();
  });
  // A click or tap on the grid (a touch's gesture is its click, not its pointerdown) stands for
  // a link's keys, or for the key that the title waits for.
  document.getElementById("screen").addEventListener("click", () => {
    // Two taps are a double click, which selects the word (here a row of blanks) under them and
    // leaves it in xterm.js's input, where a soft keyboard's next composition would replace it:
    // the program has no selection to offer, so it goes at once.
    if (term.hasSelection()) term.clearSelection();
    if (term.textarea) term.textarea.value = "";
    if (toneLink && toneLink.pending()) {
      keysIn("");
    } else if (titleWaits()) {
      keysIn(" ");
    }
  });
  function titleWaits() {
    const buffer = term.buffer.active;
    const row = buffer.getLine(buffer.baseY + 4);
    return z.state === "running" && row !== undefined &&
           row.translateToString(true).startsWith("Press any key to enter the programme.");
  }

  const touch = window.zephyrtoneTouch;
  if (touch) {
    touch.attach({panel: document.getElementById("keys"), term, send: keysIn,
                  changed: () => fitFont(), toggle: document.getElementById("keys-switch")});
    bar.handsBack(document.getElementById("keys-switch"));
    touch.catchLateInput(term, keysIn);
  }

  function ended(run, status) {
    if (program !== run || run.ended) return;
    run.ended = true;
    // Every thread of the run ends with its host.
    run.host.terminate();
    z.exitStatus = status;
    z.state = "ended";
    if (audio.node) audio.node.port.postMessage({cmd: "detach"});
    if (audio.port && audio.port.run === run) audio.port = null;
    offerRecording();
    endedBox.hidden = false;
    endedBox.textContent = "The program has ended (exit status " + status + "). " +
        "Press Enter to start it again.";
    if (reader) reader.say(endedBox.textContent);
  }

  // The recording as it is now: asked of the run's host while it runs, kept from its end after.
  let recordingId = 0;
  function recording() {
    const run = program;
    if (!run || !run.record) return Promise.reject(new Error("not recording"));
    if (run.ended) {
      return run.recording ? Promise.resolve(run.recording)
                           : Promise.reject(new Error("nothing recorded"));
    }
    const id = ++recordingId;
    return new Promise((resolve, reject) => {
      run.recordingRequests.set(id, (bytes) => {
        if (bytes) {
          resolve(bytes);
        } else {
          reject(new Error("nothing recorded"));
        }
      });
      run.host.postMessage({cmd: "recording", id});
    });
  }

  function offerRecording() {
    const run = program;
    if (!run || !run.recording) return;
    download.href = URL.createObjectURL(new Blob([run.recording], {type: "audio/wav"}));
    download.download = "zephyrtone.wav";
    download.hidden = false;
  }
  download.addEventListener("click", (event) => {
    if (z.state === "ended") {
      // Downloaded whole: the origin's copy of it is not needed any more.
      if (program && program.kept && keep) keep.discard(program.kept.id).catch(() => {});
      return;
    }
    // While the program runs, the recording so far: its header is valid after every buffer.
    event.preventDefault();
    recording().then((bytes) => {
      const link = document.createElement("a");
      link.href = URL.createObjectURL(new Blob([bytes], {type: "audio/wav"}));
      link.download = "zephyrtone.wav";
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    }, () => {});
  });

  // Each recording run's bytes go to the origin's storage as its host reads them off the file
  // (web/keep.js); the next visit offers what earlier visits kept.
  const keep = window.zephyrtoneKeep;
  const VISIT = Date.now().toString(36) + "-" + Math.random().toString(36).slice(2, 8);
  let runs = 0;
  function keepRecorded(run, offset, bytes) {
    if (!keep || !run.kept) return;
    keep.append(run.kept, offset, bytes).catch((failure) => {
      // What comes after a chunk that was not kept is left out of the kept copy.
      console.log("the recording is not kept in this origin's storage: " + failure);
    });
  }

  const keptBox = document.getElementById("kept");
  const keptDownload = document.getElementById("kept-download");
  const keptDiscard = document.getElementById("kept-discard");
  let keptOffered = null;
  async function offerKept() {
    if (!keep || !keptBox) return;
    keptBox.hidden = true;
    if (keptDownload.href.startsWith("blob:")) URL.revokeObjectURL(keptDownload.href);
    let earlier = [];
    try {
      earlier = (await keep.runs()).filter((r) => r.visit !== VISIT);
    } catch (failure) {
      return;
    }
    for (const run of earlier) {
      const bytes = await keep.wav(run.id);
      if (!bytes) {
        await keep.discard(run.id);
        continue;
      }
      keptOffered = run;
      const seconds = (bytes.length - 44) / (2 * 48000);
      const when = new Date(run.started);
      keptDownload.href = URL.createObjectURL(new Blob([bytes], {type: "audio/wav"}));
      keptDownload.download = "zephyrtone-" + when.toISOString().slice(0, 19).replace(/:/g, "") +
                              ".wav";
      keptDownload.textContent = "Download it";
      document.getElementById("kept-text").textContent =
          "A recording kept from " + when.toLocaleString() + " (" + seconds.toFixed(1) + " s): ";
      keptBox.hidden = false;
      return;
    }
  }
  if (keptBox) {
    const taken = () => {
      const run = keptOffered;
      keptOffered = null;
      keptBox.hidden = true;
      if (run) keep.discard(run.id).then(offerKept, offerKept);
    };
    keptDownload.addEventListener("click", () => setTimeout(taken, 0));
    keptDiscard.addEventListener("click", (event) => {
      event.preventDefault();
      taken();
    });
    bar.handsBack(keptDownload);
    bar.handsBack(keptDiscard);
  }
  z.keptRecordings = () => (keep ? keep.runs() : Promise.resolve([]));

  function fromHost(run, m) {
    if (program !== run || run.ended) return;
    switch (m.cmd) {
      case "write":
        term.write(m.bytes);
        break;
      case "keys":
        run.keys = path === "one-thread" ? {} : {buffer: m.buffer, ptr: m.ptr};
        z.state = "running";
        pushKeys();
        break;
      case "audio":
        if (path === "one-thread") {
          audio.port = {run, attached: false};
          attachPort();
          tellAudioState();
        } else {
          audio.ring = {buffer: m.buffer, ptr: m.ptr};
          attachRing();
        }
        break;
      case "notice": {
        const cause = bar.causeOfLine(m.text);
        if (cause === "sound") run.soundTold = true;
        bar.tell(m.text, cause);
        watchSoundBack();
        break;
      }
      case "recorded":
        keepRecorded(run, m.offset, m.bytes);
        break;
      case "log":
        console.log(m.text);
        break;
      case "recording": {
        const done = run.recordingRequests.get(m.id);
        run.recordingRequests.delete(m.id);
        if (done) done(m.bytes);
        break;
      }
      case "exit":
        run.recording = m.recording;
        ended(run, m.status);
        break;
      case "abort":
        run.recording = m.recording;
        notice("The program stopped: " + m.what);
        ended(run, 134);
        break;
    }
  }

  function start() {
    if (program && !program.ended) return;
    const record = flags.record;
    const run = {host: null, keys: null, ended: false, record, recording: null,
                 recordingRequests: new Map(), soundTold: false,
                 kept: record ? {id: VISIT + "-" + ++runs, visit: VISIT, started: Date.now()}
                              : null};
    program = run;
    pendingKeys = [];
    z.state = "loading";
    z.exitStatus = null;
    endedBox.hidden = true;
    bar.clear();
    if (reader) reader.reset();
    // What the page cannot do holds for every run.
    if (audio.failed) notice(audio.failed);
    download.hidden = !record;
    if (download.href.startsWith("blob:")) URL.revokeObjectURL(download.href);
    download.href = "#";
    term.reset();
    term.focus();
    const cannotStart = (why) => {
      notice("The program could not start here (" + why + ")" +
             (location.protocol === "file:" ? ": serve its folder, as make web-run does." : "."));
      if (!run.keys) z.state = "unavailable";
    };
    try {
      run.host = new Worker("host.js");
    } catch (failure) {
      // From file://, a page may not start a worker of its own files.
      cannotStart(failure.message || String(failure));
      return;
    }
    run.host.onmessage = (event) => fromHost(run, event.data);
    run.host.onerror = (event) => cannotStart(event.message || "an error in its worker");
    run.host.postMessage({cmd: "start", path,
                          arguments: record ? ["--record", RECORDING_FILE] : [],
                          recordingFile: record ? RECORDING_FILE : null});
  }

  bar.setFocusGrid(() => term.focus());
  bar.handsBack(download);
  bar.handsBack(recordSwitch);

  // The bar's link to the generator's value now: copied, and put in the address, so that a
  // bookmark or a reload opens the page at it too.
  const valueLink = document.getElementById("tone-link");
  if (valueLink && toneLink) {
    bar.handsBack(valueLink);
    valueLink.addEventListener("click", (event) => {
      event.preventDefault();
      const link = toneLink.toValue(term);
      if (link === null) {
        bar.tell("No tone to link to: the generator's value line is not on the screen.", "page");
        return;
      }
      valueLink.href = link;
      history.replaceState(null, "", link);
      z.copiedLink = link;
      const told = () => bar.tell("Copied: " + link, "link");
      if (navigator.clipboard && navigator.clipboard.writeText) {
        navigator.clipboard.writeText(link).then(told, () => bar.tell("The link is in the " +
                                                                       "address bar: " + link,
                                                                       "link"));
      } else {
        bar.tell("The link is in the address bar: " + link, "link");
      }
    });
  }
  z.toneLink = () => (toneLink ? toneLink.toValue(term) : null);

  const fullScreen = window.zephyrtoneFullScreen;
  if (fullScreen) {
    const button = document.getElementById("full-screen");
    fullScreen.attach(button, (text) => bar.tell(text, "page"));
    bar.handsBack(button);
    z.fullScreen = () => Object.assign({}, fullScreen.state);
  }

  // The sound's notices. The program tells a lost sound once a run; a later loss in the same
  // run (the browser suspending the context again) is told by the page. Either goes once the
  // page's sound plays again: its context runs and its clock moves on (not the context's state
  // alone: a context that runs but is not called, the program's "no call", keeps its clock).
  const SOUND_LOOK_MS = 250;
  let soundLook = null;
  function soundChanged() {
    const context = audio.context;
    if (!context) return;
    const run = program;
    if (context.state === "running") {
      audio.everRan = true;
      watchSoundBack();
    } else if (audio.everRan && run && !run.ended && run.soundTold) {
      bar.tell(context.state === "closed"
                   ? "The page's sound is closed: the program plays on silently."
                   : "The browser stopped the page's sound (" + context.state + "): the " +
                     "program plays on silently; a key brings the sound back.", "sound");
    }
  }
  function watchSoundBack() {
    if (soundLook !== null || bar.cause() !== "sound" || !audio.context) return;
    let last = audio.context.currentTime;
    const look = () => {
      soundLook = null;
      const context = audio.context;
      if (bar.cause() !== "sound" || context.state !== "running") return;
      if (context.currentTime - last >= SOUND_LOOK_MS / 2000) {
        bar.end("sound");
        return;
      }
      last = context.currentTime;
      soundLook = setTimeout(look, SOUND_LOOK_MS);
    };
    soundLook = setTimeout(look, SOUND_LOOK_MS);
  }

  // A running recording: closing or reloading the tab asks first (the kept bytes, up to a
  // second behind, are offered at the next visit all the same).
  window.addEventListener("beforeunload", (event) => {
    const run = program;
    if (!run || !run.record || run.ended) return;
    event.preventDefault();
    event.returnValue = "";
  });

  recordSwitch.checked = flags.record;
  recordSwitch.addEventListener("change", () => {
    // Taken at the next start; the address keeps it for a reload.
    flags.record = recordSwitch.checked;
    const next = new URLSearchParams(location.search);
    if (flags.record) {
      next.set("record", "");
    } else {
      next.delete("record");
    }
    const query = next.toString().replace(/=(&|$)/g, "$1");
    history.replaceState(null, "", query ? "?" + query : location.pathname);
    term.focus();
  });

  setUpAudio();
  start();
  offerKept();
})();
