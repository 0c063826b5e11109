"""PulseAudio with a null sink whose monitor is the default source, and ALSA's "default"
routed to it."""

from __future__ import annotations

import os
from pathlib import Path

from .environment import Environment

_ASOUNDRC = """pcm.!default {
  type pulse
  hint.description "PulseAudio (test environment)"
}
ctl.!default {
  type pulse
}
"""


def start_pulse(env: Environment) -> None:
    folder = Path(os.environ["XDG_RUNTIME_DIR"]) / "pulse"
    config = Path(os.environ["XDG_CONFIG_HOME"]) / "pulse"
    folder.mkdir(parents=True, exist_ok=True)
    config.mkdir(parents=True, exist_ok=True)
    # Clients never spawn a daemon of their own.
    (config / "client.conf").write_text("autospawn = no\n")
    os.environ.update({
        "PULSE_RUNTIME_PATH": str(folder),
        "PULSE_STATE_PATH": f"{os.environ['XDG_STATE_HOME']}/pulse",
        "PULSE_SERVER": f"unix:{folder}/native",
        "PULSE_CLIENTCONFIG": str(config / "client.conf"),
    })
    script = env.root / "pulse.pa"
    script.write_text(
        f"load-module module-native-protocol-unix auth-anonymous=1 socket={folder}/native\n"
        "load-module module-null-sink sink_name=talvira_null rate=48000 channels=2"
        " sink_properties=device.description=Talvira-null\n"
        "set-default-sink talvira_null\n"
        "set-default-source talvira_null.monitor\n")
    env.spawn("pulse", ["pulseaudio", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--disallow-exit=yes",
                        "--use-pid-file=no", "--disable-shm=no", "-n", "-F", str(script),
                        "--log-target=stderr", "--log-level=warning"])
    env.wait_for("PulseAudio", lambda: env.succeeds(["pactl", "info"]))

    # ALSA reads ~/.asoundrc from the private HOME.
    (Path(os.environ["HOME"]) / ".asoundrc").write_text(_ASOUNDRC)

    # An idle null sink feeds its monitor in blocks of about 2 s. A real microphone
    # delivers at once, so keep the sink rendering with a silent low-latency stream
    # (sounds played by tests mix into it), then wait once for the first block.
    with open("/dev/zero", "rb") as zero:
        env.spawn(None, ["pacat", "--playback", "--latency-msec=10", "--format=s16le", "--rate=48000", "--channels=2"],
                  stdin=zero)
    env.run(["arecord", "-q", "-D", "default", "-f", "S16_LE", "-r", "16000", "-c", "1", "-s", "160", "/dev/null"],
            timeout=5)
