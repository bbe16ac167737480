"""A headless PulseAudio of the test's own: `pulseaudio -n -F config` with one 48 kHz mono null
sink (norewinds, so that a recording of its monitor is bit for bit what the clients sent) and a
socket of its own, with its own home and runtime directory; stopped by its PID. Brought up with
sound_servers.bring_up: ready once pactl connects and pacat's test stream has played and gone.
"""

import os
import re
import subprocess

import sound_servers as ss


TOOLS = ("pulseaudio", "pactl", "pacat", "parec")
PACKAGES = "pulseaudio, pulseaudio-utils"
TEST_STREAM = "zt-readiness"


def pactl(env, *args):
    """pactl with the server that `env` names."""
    return subprocess.run(["pactl", *args], env=env, capture_output=True, text=True, timeout=10)


def pulse_not_ready(env, sink=None):
    """None once a client connects to the PulseAudio server that `env` names and a test stream
    has played through it and gone again (a test that waits for its program's stream must not
    take it for that); else why not."""
    if pactl(env, "info").returncode != 0:
        return "pactl does not connect"
    command = ["pacat", "--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
               f"--client-name={TEST_STREAM}", f"--stream-name={TEST_STREAM}"]
    if sink is not None:
        command.append(f"--device={sink}")
    why = ss.play_test_stream(command, env)
    if why is not None:
        return why
    if TEST_STREAM in pactl(env, "list", "sink-inputs").stdout:
        return "the test stream is still at the server"
    return None


class SoundServer:
    """pulseaudio -n -F config, with its own home, runtime directory and socket."""

    name = "the PulseAudio server"

    def __init__(self, scratch, rate_hz=48000):
        self.scratch = scratch
        self.rate_hz = rate_hz
        self.socket = scratch / "run" / "native"
        (scratch / "home").mkdir()
        (scratch / "run").mkdir()
        config = scratch / "server.pa"
        config.write_text(
            f"load-module module-null-sink sink_name=zt format=s16le rate={rate_hz} channels=1 "
            "norewinds=1\n"
            f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n"
            "set-default-sink zt\n")
        self.env = dict(os.environ, HOME=str(scratch / "home"),
                        XDG_RUNTIME_DIR=str(scratch / "run"),
                        PULSE_SERVER=f"unix:{self.socket}",
                        PULSE_COOKIE=str(scratch / "home" / "cookie"))
        self.config = config
        self.log = open(scratch / "server.log", "a")
        self.process = None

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

    def stop(self):
        ss.end(self.process.pid, self.process)
        self.socket.unlink(missing_ok=True)

    def ended(self):
        return ss.ended([self.process])

    def not_ready(self):
        return self.ended() or pulse_not_ready(self.env, "zt")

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
        if self.process is not None:
            ss.end(self.process.pid, self.process)
        self.log.close()
