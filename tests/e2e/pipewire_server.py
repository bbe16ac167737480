"""A headless PipeWire of the test's own: a session bus, the server with one 48 kHz mono null
sink (pipewire/null-sink.conf) and the session manager, which links new streams to the sink
(without it a new stream gets no ports and never starts). All three run with a home and a
runtime directory of their own, and are stopped by their PIDs.
"""

import json
import os
import signal
import subprocess
from pathlib import Path

from sound_servers import end, wait_until

CONFIG = Path(__file__).resolve().parent / "pipewire" / "null-sink.conf"
SINK = "pwnull"
TOOLS = ("dbus-daemon", "pipewire", "wireplumber", "pw-cli", "pw-dump", "pw-record",
         "pw-metadata")
PACKAGES = "dbus, pipewire, pipewire-bin, wireplumber"


class PipeWireServer:
    """Starts in the constructor; ready() tells when a stream would be linked."""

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
        bus = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
            env=self.env, capture_output=True, text=True, timeout=10)
        lines = bus.stdout.split()
        if bus.returncode != 0 or len(lines) < 2:
            raise RuntimeError(f"dbus-daemon did not start: {bus.stderr}")
        self.bus_pid = int(lines[1])
        self.env["DBUS_SESSION_BUS_ADDRESS"] = lines[0]
        self.config = config
        self.start_server()

    def start_server(self):
        """Starts the server and its session manager (again, after kill_server)."""
        self.server = self.spawn(["pipewire", "-c", str(self.config)])
        wait_until(lambda: self.answers() or self.server.poll() is not None, 10,
                   "the PipeWire server")
        self.session_manager = self.spawn(["wireplumber"])

    def start_again(self, timeout_s, tries=3):
        """Starts the server after kill_server and waits until it is ready. On a loaded machine
        the session manager, started while the new server is still settling, can give up and
        leave the sink without a default for ever; such a start is killed and made again."""
        for attempt in range(tries):
            self.start_server()
            try:
                wait_until(self.ready, timeout_s / tries, "the PipeWire server again")
                return
            except AssertionError:
                if attempt == tries - 1:
                    raise
                self.kill_server()

    def kill_server(self):
        """Kills the server (SIGKILL: no goodbye to its clients) and its session manager."""
        os.kill(self.server.pid, signal.SIGKILL)
        for process in (self.server, self.session_manager):
            end(process.pid, process)
            self.processes.remove(process)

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

    def ready(self):
        """The server answers and the session manager has chosen the sink as the default,
        which it does once its policy runs: from then on it links new streams."""
        if any(p.poll() is not None for p in self.processes):
            return False
        if not self.answers():
            return False
        metadata = self.tool("pw-metadata", "-n", "default", "0", "default.audio.sink")
        return SINK in metadata.stdout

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
            end(process.pid, process)
        end(self.bus_pid)
        self.log.close()
