"""A slow link between a terminal and the program: a pseudo-terminal whose traffic is held for a
fixed delay each way, with the terminal's side played by the test.

The program runs on the pty's slave; the relay reads everything it writes from the master and
hands it to the terminal side only `delay_s` later, and bytes the terminal side sends (typed
keys, the answer to a query) reach the master only `delay_s` after they were sent. The terminal
side answers DA1 (`ESC [ c`, or `ESC [ 0 c`) as xterm does, with `ESC [ ? 1 ; 2 c`, the way a
terminal at the end of a long ssh link would: about two delays after the query was written.
"""

import heapq
import itertools
import os
import re
import select
import threading
import time

DA1_QUERY = re.compile(rb"\x1b\[0?c")
DA1_ANSWER = b"\x1b[?1;2c"


class SlowLink:
    def __init__(self, master_fd, delay_s=0.150):
        self.master = master_fd
        self.delay_s = delay_s
        self.received = bytearray()  # what reached the terminal side, in order
        self.queries = 0
        self._lock = threading.Condition()
        self._due = []  # (time, order, direction, bytes)
        self._order = itertools.count()
        self._closed = False
        self._threads = [threading.Thread(target=self._read_master, daemon=True),
                         threading.Thread(target=self._deliver, daemon=True)]
        for thread in self._threads:
            thread.start()

    def send(self, data):
        """The terminal side sends `data` (keys): it reaches the program one delay later."""
        self._schedule("to_program", data)

    def text(self):
        with self._lock:
            return bytes(self.received)

    def close(self):
        with self._lock:
            self._closed = True
            self._lock.notify_all()

    def _schedule(self, direction, data):
        with self._lock:
            heapq.heappush(self._due, (time.monotonic() + self.delay_s, next(self._order),
                                       direction, bytes(data)))
            self._lock.notify_all()

    def _read_master(self):
        while not self._closed:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:  # the slave side closed: everything has gone
                return
            if not data:
                return
            self._schedule("to_terminal", data)

    def _deliver(self):
        while True:
            with self._lock:
                while not self._closed and (not self._due or self._due[0][0] > time.monotonic()):
                    wait = self._due[0][0] - time.monotonic() if self._due else None
                    self._lock.wait(wait)
                if self._closed:
                    return
                _, _, direction, data = heapq.heappop(self._due)
                if direction == "to_terminal":
                    self.received += data
                    answers = len(DA1_QUERY.findall(data))
                    self.queries += answers
            if direction == "to_program":
                try:
                    os.write(self.master, data)
                except OSError:
                    pass  # nobody reads any more: the link is down
            else:
                for _ in range(answers):
                    self._schedule("to_program", DA1_ANSWER)
