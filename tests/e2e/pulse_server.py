"""A headless PulseAudio of the test's own: `pulseaudio -n -F config` with one 48 kHz mono null
sink (norewinds, so that a recording of its monitor is bit for bit what the clients sent) and a
socket of its own, with its own home and runtime directory; stopped by its PID.
"""

import os
import re
import subprocess

import sound_servers as ss


def pactl(env, *args):
    """pactl with the server that `env` names."""
    return subprocess.run(["pactl", *args], env=env, capture_output=True, text=True, timeout=10)


class SoundServer:
    """pulseaudio -n -F config, with its own home, runtime directory and socket."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.socket = scratch / "run" / "native"
        (scratch / "home").mkdir()
        (scratch / "run").mkdir()
        config = scratch / "server.pa"
        config.write_text(
            "load-module module-null-sink sink_name=zt format=s16le rate=48000 channels=1 "
            "norewinds=1\n"
            f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n"
            "set-default-sink zt\n")
        self.env = dict(os.environ, HOME=str(scratch / "home"),
                        XDG_RUNTIME_DIR=str(scratch / "run"),
                        PULSE_SERVER=f"unix:{self.socket}",
                        PULSE_COOKIE=str(scratch / "home" / "cookie"))
        self.config = config
        self.log = open(scratch / "server.log", "a")
        self.start()

    def start(self):
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "-F", str(self.config), "--daemonize=no",
             "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
             "--log-target=stderr"],
            env=self.env, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)

    def kill(self):
        """Gone at once, the way a crashed server goes: its clients hear nothing first."""
        self.process.kill()
        self.process.wait(timeout=10)
        self.socket.unlink(missing_ok=True)

    def ready(self):
        if self.process.poll() is not None:
            return False
        return self.pactl("info").returncode == 0

    def pactl(self, *args):
        return pactl(self.env, *args)

    def configured_latency_us(self):
        sinks = self.pactl("list", "sinks").stdout
        found = re.search(r"Latency: \d+ usec, configured (\d+) usec", sinks)
        return int(found.group(1)) if found else None

    def log_text(self):
        self.log.flush()
        return (self.scratch / "server.log").read_text()

    def close(self):
        ss.end(self.process.pid, self.process)
        self.log.close()
