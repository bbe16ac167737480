// The program's host: a worker of the page's that runs one module of the program and carries its
// messages to the page. It runs either way the page chose:
// - on shared memory (zephyrtone.js): the program's own thread and its sound thread are workers
//   of this one; what they ask of emscripten's runtime (the in-memory file system that keeps the
//   recording, new threads, standard error) is done here, on a thread that does nothing else, so
//   a page kept busy by its own scripts never holds them up;
// - without it (zephyrtone-one-thread.js): the program runs here, on this worker's one thread,
//   its threads as tasks that take turns. The host writes the keys the page posts into the
//   program's key ring, passes the sound to the worklet over a MessagePort of their own and writes
//   back what the worklet played, and wakes the program when it waits for any of these.
// The page ends a run by ending this worker, and every thread of the run with it.
"use strict";

let program = null;
let recordingFile = null;
let ended = false;

function readRecording() {
  if (!program || !recordingFile) return null;
  try {
    return program.FS.readFile(recordingFile);
  } catch (failure) {
    return null;
  }
}

// Where the program runs here: its key ring, its sound's words (machine/sound/
// web_audio_port_sound_device.hpp: taken 0, page_audio 4, underrun_frames 8, low 12) and the
// port to the worklet, with what waits for the port before the page has handed it over.
const oneThread = {keys: null, pendingKeys: [], audio: null, port: null, toWorklet: [],
                   stream: 0};
const KEY_RING_BYTES = 4096;

// A program that waits in the event loop goes on; one that is running sees what changed at its
// next wait. Its end (exit) comes out of the wake-up as emscripten's ExitStatus, which is no fault.
function wake() {
  const go = program && program.ztIdleWake;
  if (!go) return;
  try {
    go();
  } catch (failure) {
    if (!(failure && failure.name === "ExitStatus")) throw failure;
  }
}

function pushKeys() {
  const ring = oneThread.keys;
  if (!ring || oneThread.pendingKeys.length === 0) return;
  const words = program.HEAPU32;
  const bytes = program.HEAPU8;
  let written = words[ring >> 2];
  const taken = words[(ring + 4) >> 2];
  let put = 0;
  while (put < oneThread.pendingKeys.length && ((written - taken) >>> 0) < KEY_RING_BYTES) {
    bytes[ring + 8 + (written & (KEY_RING_BYTES - 1))] = oneThread.pendingKeys[put++];
    written = (written + 1) >>> 0;
  }
  oneThread.pendingKeys = oneThread.pendingKeys.slice(put);
  words[ring >> 2] = written;
  if (oneThread.pendingKeys.length > 0) setTimeout(pushKeys, 5);
  wake();
}

function toWorklet(message, transfer) {
  if (oneThread.port) {
    oneThread.port.postMessage(message, transfer || []);
  } else {
    oneThread.toWorklet.push([message, transfer || []]);
  }
}

// The worklet's reports: how far it has played, its underruns, and the lowest its queue got,
// kept as the lowest until the renderer takes it (and puts back PortAudio::no_low).
function fromWorklet(m) {
  if (m.cmd !== "taken" || !oneThread.audio || m.stream !== oneThread.stream) return;
  const words = program.HEAPU32;
  const signed = program.HEAP32;
  words[oneThread.audio >> 2] = m.taken;
  words[(oneThread.audio + 8) >> 2] = m.underruns;
  if (m.low !== null) {
    const at = (oneThread.audio + 12) >> 2;
    signed[at] = Math.min(signed[at], m.low);
  }
  wake();
}

// While a recording runs, its new bytes go to the page once a second, which keeps them in the
// origin's storage: a tab closed or reloaded mid-recording loses a second of it at most.
const KEEP_INTERVAL_MS = 1000;
let sent = 0;
function sendRecorded() {
  if (!program || !recordingFile || !program.FS) return;
  let stream = null;
  try {
    const size = program.FS.stat(recordingFile).size;
    if (size <= sent) return;
    const bytes = new Uint8Array(size - sent);
    stream = program.FS.open(recordingFile, "r");
    const got = program.FS.read(stream, bytes, 0, bytes.length, sent);
    postMessage({cmd: "recorded", offset: sent, bytes: bytes.subarray(0, got)}, [bytes.buffer]);
    sent += got;
  } catch (failure) {
    // Not made yet, or gone: the next look tries again.
  } finally {
    if (stream !== null) program.FS.close(stream);
  }
}

function start(m) {
  recordingFile = m.recordingFile;
  if (recordingFile) setInterval(sendRecorded, KEEP_INTERVAL_MS);
  const single = m.path === "one-thread";
  const script = single ? "zephyrtone-one-thread.js" : "zephyrtone.js";
  importScripts(script);
  let line = [];
  program = {
    arguments: m.arguments,
    // Loaded again by each of the program's threads.
    mainScriptUrlOrBlob: script,
    // Standard error is the page's notice line; as a device that is not a terminal it takes
    // each notice at once rather than at the end.
    stderr: (byte) => {
      if (byte === null || byte === undefined) return;
      if (byte === 10) {
        postMessage({cmd: "notice", text: new TextDecoder().decode(new Uint8Array(line))});
        line = [];
      } else {
        line.push(byte & 0xff);
      }
    },
    print: (text) => postMessage({cmd: "log", text}),
    printErr: (text) => postMessage({cmd: "log", text}),
    ztWrite: (bytes) => postMessage({cmd: "write", bytes}, [bytes.buffer]),
    onExit: (status) => {
      ended = true;
      sendRecorded();
      postMessage({cmd: "exit", status, recording: readRecording()});
    },
    onAbort: (what) => {
      ended = true;
      sendRecorded();
      postMessage({cmd: "abort", what: String(what), recording: readRecording()});
    },
  };
  if (single) {
    Object.assign(program, {
      ztAttachKeys: (buffer, ptr) => {
        oneThread.keys = ptr;
        postMessage({cmd: "keys"});
        pushKeys();
      },
      ztAttachAudio: (buffer, ptr) => {
        oneThread.audio = ptr;
        postMessage({cmd: "audio"});
      },
      ztAudioStart: (stream) => {
        oneThread.stream = stream;
        toWorklet({cmd: "start", stream});
      },
      ztAudioFrames: (ptr, count, stream, first, lead) => {
        const frames = program.HEAPF32.slice(ptr >> 2, (ptr >> 2) + count);
        toWorklet({cmd: "frames", stream, first, lead, frames}, [frames.buffer]);
      },
      ztAudioStop: (stream) => toWorklet({cmd: "stop", stream}),
    });
    createZephyrtoneOneThread(program);
  } else {
    Object.assign(program, {
      ztAttachKeys: (buffer, ptr) => postMessage({cmd: "keys", buffer, ptr}),
      ztAttachAudio: (buffer, ptr) => postMessage({cmd: "audio", buffer, ptr}),
    });
    createZephyrtone(program);
  }
}

// After the program's end, what its module throws on the way out is no error of the page's.
self.addEventListener("error", (event) => {
  if (ended) event.preventDefault();
});

onmessage = (event) => {
  const m = event.data;
  if (m.cmd === "start") {
    start(m);
  } else if (m.cmd === "recording") {
    postMessage({cmd: "recording", id: m.id, bytes: readRecording()});
  } else if (m.cmd === "keys") {
    for (const byte of m.bytes) oneThread.pendingKeys.push(byte);
    pushKeys();
  } else if (m.cmd === "audioPort") {
    oneThread.port = m.port;
    oneThread.port.onmessage = (portEvent) => fromWorklet(portEvent.data);
    for (const [message, transfer] of oneThread.toWorklet) oneThread.port.postMessage(message, transfer);
    oneThread.toWorklet = [];
  } else if (m.cmd === "audioState") {
    if (!oneThread.audio) return;
    program.HEAPU32[(oneThread.audio + 4) >> 2] = m.code;
    wake();
  }
};
