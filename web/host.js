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

function start(m) {
  recordingFile = m.recordingFile;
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
    onExit: (status) => postMessage({cmd: "exit", status, recording: readRecording()}),
    onAbort: (what) => postMessage({cmd: "abort", what: String(what), recording: readRecording()}),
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
