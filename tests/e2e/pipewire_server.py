"""A headless PipeWire of the test's own: a session bus, the server with one 48 kHz mono null
sink (pipewire/null-sink.conf) and the session manager, which links new streams to the sink
(without it a new stream gets no ports and never starts). All three run with a home and a
runtime directory of their own, and are stopped by their PIDs. The server's data thread
runs at a realtime priority where the system allows it (module-rt), as a desktop's does.
"""

import json
import os
import signal
import subprocess
import wave
from pathlib import Path

import pulse_server
import sound_servers as ss

CONFIG = Path(__file__).resolve().parent / "pipewire" / "null-sink.conf"
SINK = "pwnull"
TOOLS = ("dbus-daemon", "pipewire", "wireplumber", "pw-cli", "pw-dump", "pw-play",
         "pw-metadata")
PACKAGES = "dbus, pipewire, pipewire-bin, wireplumber"


class PipeWireServer:
    """A session bus, the server and its session manager, with a home and a runtime directory of
    their own; sound_servers.bring_up starts them. Ready once the session manager has chosen the
    sink as the default and pw-play's test stream has played through it."""

    name = "the PipeWire server"

    def __init__(self, scratch, config=CONFIG):
        self.scratch = Path(scratch)
        run = self.scratch / "run"
        home = self.scratch / "home"
        home.mkdir()
        run.mkdir(mode=0o700)
        os.chmod(run, 0o700)  # the server refuses a runtime directory others can enter
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("PIPEWIRE_", "PULSE_", "DBUS_", "SDL_"))}
        self.env.update(HOME=str(home), XDG_RUNTIME_DIR=str(run))
        self.log = open(self.scratch / "pipewire.log", "w")
        self.processes = []
        self.bus_pid = None
        self.config = config
        self.test_stream = self.scratch / "test-stream.wav"
        with wave.open(str(self.test_stream), "wb") as silence:
            silence.setnchannels(1)
            silence.setsampwidth(2)
            silence.setframerate(48000)
            silence.writeframes(bytes(2 * ss.TEST_STREAM_FRAMES))

    def start(self):
        """The server and its session manager (the bus too, the first time)."""
        if self.bus_pid is None:
            bus = subprocess.run(
                ["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                env=self.env, capture_output=True, text=True, timeout=10)
            lines = bus.stdout.split()
            if bus.returncode != 0 or len(lines) < 2:
                raise RuntimeError(f"dbus-daemon did not start: {bus.stderr}")
            self.bus_pid = int(lines[1])
            self.env["DBUS_SESSION_BUS_ADDRESS"] = lines[0]
        self.server = self.spawn(["pipewire", "-c", str(self.config)])
        # The session manager gives up on a server that does not answer yet.
        try:
            ss.wait_until(lambda: self.answers() or self.server.poll() is not None, 10,
                          "the PipeWire server")
        except AssertionError:
            pass
        self.session_manager = self.spawn(["wireplumber"])

    def stop(self):
        """Ends the server and its session manager by their PIDs; the bus stays."""
        for process in (self.session_manager, self.server):
            ss.end(process.pid, process)
            self.processes.remove(process)

    def kill_server(self):
        """Kills the server (SIGKILL: no goodbye to its clients) and its session manager."""
        os.kill(self.server.pid, signal.SIGKILL)
        self.stop()

    def start_again(self):
        """After kill_server: brought up again, restarted where it never gets ready."""
        ss.bring_up(self)

    def spawn(self, command):
        process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=self.log, stderr=self.log)
        self.processes.append(process)
        return process

    def tool(self, *command, timeout=10):
        return subprocess.run(list(command), env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def answers(self):
        return (Path(self.env["XDG_RUNTIME_DIR"]) / "pipewire-0").exists() and \
            self.tool("pw-cli", "info", "0").returncode == 0

    def ended(self):
        return ss.ended(self.processes)

    def not_ready(self):
        """None once the server answers, the session manager has chosen the sink as the default
        (which it does once its policy runs: from then on it links new streams) and a test stream
        has played through it; else why not."""
        why = self.ended()
        if why is not None:
            return why
        if not self.answers():
            return "the server does not answer pw-cli"
        metadata = self.tool("pw-metadata", "-n", "default", "0", "default.audio.sink")
        if SINK not in metadata.stdout:
            return "the session manager has chosen no default sink"
        return ss.play_test_stream(["pw-play", str(self.test_stream)], self.env)

    def objects(self, kind):
        """pw-dump's objects of one interface (Node, Client, Link...), as {id: props}."""
        dumped = self.tool("pw-dump")
        if dumped.returncode != 0:
            return {}
        try:
            objects = json.loads(dumped.stdout)
        except json.JSONDecodeError:  # an object went away while it was dumped
            return {}
        return {o["id"]: o.get("info", {}).get("props", {}) for o in objects
                if o.get("type") == f"PipeWire:Interface:{kind}"}

    def nodes_of(self, pid):
        """The props of the nodes that the process with this PID made."""
        clients = [c for c, props in self.objects("Client").items()
                   if str(props.get("application.process.id")) == str(pid)]
        return [props for props in self.objects("Node").values()
                if props.get("client.id") in clients]

    def log_text(self):
        self.log.flush()
        return (self.scratch / "pipewire.log").read_text()

    def close(self):
        for process in reversed(self.processes):
            ss.end(process.pid, process)
        if self.bus_pid is not None:
            ss.end(self.bus_pid)
        self.log.close()


class PipeWireWithPulse(PipeWireServer):
    """A headless PipeWire with its PulseAudio service, pipewire-pulse, as a desktop runs them:
    SDL's pulseaudio output reaches PipeWire through it. Ready once a PulseAudio client connects
    through it too, and a test stream of its has played."""

    name = "PipeWire with its PulseAudio service"

    def __init__(self, scratch, config=CONFIG):
        super().__init__(scratch, config)
        self.socket = Path(self.env["XDG_RUNTIME_DIR"]) / "pulse" / "native"
        self.pulse_env = dict(self.env, PULSE_SERVER=f"unix:{self.socket}")

    def start(self):
        super().start()
        self.pulse = self.spawn(["pipewire-pulse"])

    def stop(self):
        ss.end(self.pulse.pid, self.pulse)
        self.processes.remove(self.pulse)
        super().stop()

    def not_ready(self):
        why = super().not_ready()
        if why is not None:
            return why
        if not self.socket.exists():
            return "pipewire-pulse has no socket"
        return pulse_server.pulse_not_ready(self.pulse_env)
