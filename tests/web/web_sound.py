"""A sound server for a browser of the tests: the e2e tests' PulseAudio with its 48 kHz null sink,
in a scratch folder of its own, removed with it. Firefox and WebKitGTK play nothing without a
server (their AudioContext stays suspended); Chromium's headless build has a clock of its own.
"""

import os
import shutil
import tempfile
from pathlib import Path

import pulse_server
import sound_servers


class NullSink:
    """A started PulseAudio on a null sink; `env` points a client at it (PULSE_SERVER, its own
    HOME and XDG_RUNTIME_DIR)."""

    def __init__(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="zt-web-pulse-"))
        self.server = pulse_server.SoundServer(self.scratch)
        try:
            sound_servers.bring_up(self.server)
        except BaseException:
            self.close()
            raise
        self.env = {name: self.server.env[name]
                    for name in ("HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_COOKIE")}

    def close(self):
        if self.server is not None:
            self.server.close()
            self.server = None
        shutil.rmtree(self.scratch, ignore_errors=True)


def server_for(env, extra_env=None):
    """Points the browser's environment `env` at a sound server: `extra_env` when given (a
    caller's own server), else ZT_WEB_PULSE_SERVER when set, else a NullSink of its own, which
    it returns for the browser to close."""
    if extra_env is not None:
        env.update(extra_env)
        return None
    if "ZT_WEB_PULSE_SERVER" in os.environ:
        env["PULSE_SERVER"] = os.environ["ZT_WEB_PULSE_SERVER"]
        return None
    sink = NullSink()
    env.update(sink.env)
    return sink
