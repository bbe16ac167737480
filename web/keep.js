// Keeps each run's recording in the origin's own storage (IndexedDB) as it grows, so that what
// was recorded up to a closing or a reload of the tab is still there at the next visit, which
// offers it. Each run's bytes are kept as the chunks its host read off the recording file, in
// order; the WAV header among them is from the moment it was read, so when the chunks are put
// together its two sizes are set from the bytes that are there.
"use strict";

window.zephyrtoneKeep = (() => {
  const DB = "zephyrtone";
  const HEADER_BYTES = 44;
  // A few earlier recordings at most: the oldest goes when a run beyond them keeps its first
  // bytes.
  const MOST_KEPT = 3;
  let opened = null;

  function open() {
    if (opened) return opened;
    opened = new Promise((resolve, reject) => {
      if (!self.indexedDB) {
        reject(new Error("no IndexedDB"));
        return;
      }
      const request = indexedDB.open(DB, 1);
      request.onupgradeneeded = () => {
        const db = request.result;
        db.createObjectStore("runs", {keyPath: "id"});
        db.createObjectStore("chunks", {keyPath: ["run", "offset"]});
      };
      request.onsuccess = () => {
        // Closed under the page (its storage cleared): the next call opens it again.
        request.result.onclose = () => {
          opened = null;
        };
        request.result.onversionchange = () => {
          request.result.close();
          opened = null;
        };
        resolve(request.result);
      };
      request.onerror = () => reject(request.error);
    });
    const opening = opened;
    opening.catch(() => {
      if (opened === opening) opened = null;
    });
    return opening;
  }

  function done(transaction) {
    return new Promise((resolve, reject) => {
      transaction.oncomplete = () => resolve();
      transaction.onerror = () => reject(transaction.error);
      transaction.onabort = () => reject(transaction.error);
    });
  }

  function all(store, query) {
    return new Promise((resolve, reject) => {
      const request = store.getAll(query);
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  }

  // The runs kept, newest first: {id, visit, started, bytes}.
  async function runs() {
    const db = await open();
    const transaction = db.transaction("runs", "readonly");
    const found = await all(transaction.objectStore("runs"));
    return found.sort((a, b) => b.started - a.started);
  }

  function range(id) {
    return IDBKeyRange.bound([id, 0], [id, Number.MAX_SAFE_INTEGER]);
  }

  async function discard(id) {
    const db = await open();
    const transaction = db.transaction(["runs", "chunks"], "readwrite");
    transaction.objectStore("runs").delete(id);
    transaction.objectStore("chunks").delete(range(id));
    await done(transaction);
  }

  // Bytes of run `id` from `offset` on, as the run's host read them.
  async function append(run, offset, bytes) {
    const db = await open();
    const transaction = db.transaction(["runs", "chunks"], "readwrite");
    const stored = transaction.objectStore("runs");
    const end = offset + bytes.length;
    stored.put({id: run.id, visit: run.visit, started: run.started, bytes: end});
    transaction.objectStore("chunks").put({run: run.id, offset, bytes});
    await done(transaction);
    if (offset === 0) {
      const kept = await runs();
      for (const old of kept.slice(MOST_KEPT + 1)) await discard(old.id);
    }
  }

  // The kept run as a WAV whose header counts the data that is there.
  async function wav(id) {
    const db = await open();
    const transaction = db.transaction("chunks", "readonly");
    const chunks = (await all(transaction.objectStore("chunks"), range(id)))
                       .sort((a, b) => a.offset - b.offset);
    let length = 0;
    for (const chunk of chunks) {
      if (chunk.offset !== length) break;  // a chunk that never arrived: keep what is whole
      length += chunk.bytes.length;
    }
    if (length < HEADER_BYTES) return null;
    const data = (length - HEADER_BYTES) & ~1;
    const bytes = new Uint8Array(HEADER_BYTES + data);
    for (const chunk of chunks) {
      if (chunk.offset >= bytes.length) break;
      bytes.set(chunk.bytes.subarray(0, bytes.length - chunk.offset), chunk.offset);
    }
    const view = new DataView(bytes.buffer);
    view.setUint32(4, HEADER_BYTES - 8 + data, true);
    view.setUint32(40, data, true);
    return bytes;
  }

  return {runs, append, wav, discard};
})();
