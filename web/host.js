// The program's host: a worker of the page's that runs one module of the program (zephyrtone.js)
// and carries its messages to the page. The program's own thread and its sound thread are
// workers of this one; what they ask of emscripten's runtime (the in-memory file system that
// keeps the recording, new threads, standard error) is done here, on a thread that does nothing
// else, so a page kept busy by its own scripts never holds them up. The page ends a run by
// ending this worker, and every thread of the run with it.
"use strict";

importScripts("zephyrtone.js");

let program = null;
let recordingFile = null;

function readRecording() {
  if (!program || !recordingFile) return null;
  try {
    return program.FS.readFile(recordingFile);
  } catch (failure) {
    return null;
  }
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
  let line = [];
  program = {
    arguments: m.arguments,
    // Loaded again by each of the program's threads.
    mainScriptUrlOrBlob: "zephyrtone.js",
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
    ztAttachKeys: (buffer, ptr) => postMessage({cmd: "keys", buffer, ptr}),
    ztAttachAudio: (buffer, ptr) => postMessage({cmd: "audio", buffer, ptr}),
    onExit: (status) => {
      sendRecorded();
      postMessage({cmd: "exit", status, recording: readRecording()});
    },
    onAbort: (what) => {
      sendRecorded();
      postMessage({cmd: "abort", what: String(what), recording: readRecording()});
    },
  };
  createZephyrtone(program);
}

onmessage = (event) => {
  const m = event.data;
  if (m.cmd === "start") {
    start(m);
  } else if (m.cmd === "recording") {
    postMessage({cmd: "recording", id: m.id, bytes: readRecording()});
  }
};
