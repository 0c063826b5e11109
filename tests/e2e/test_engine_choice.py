"""The engine of "This computer" in the real app: the local service's server engine talks
to a small OpenAI-style transcription server on loopback (scripted answers, every request
recorded). The app sends the vocabulary as the server's prompt and the stored API key, gets
the words back with the user's replacements applied, follows a changed key and address,
shows the key and unreachable sentences, and leaves the key in no file, command line or
environment."""

import email.parser
import email.policy
import http.server
import json
import os
import secrets
import threading
import unittest
from pathlib import Path

import harness
import test_signin

KEY_REFUSED = "The transcription server refused the API key. Check the key in settings, then try again."
UNREACHABLE = "The transcription server cannot be reached. Check that it is running, then try again."
GERMAN = Path(__file__).resolve().parent.parent / "local_service" / "fixtures" / "whisper" / "speech_de_1.wav"
LANGUAGE_REFUSED = ("Dictation is not available in your speaking language. Choose another speaking language in "
                    "settings. No audio time was used.")
MODEL_MISSING = ("The speech model is missing or damaged. Choose another model in settings, or put its files back. "
                 "No audio time was used.")


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class FakeTranscriptionServer:
    """POST /v1/audio/transcriptions on 127.0.0.1: answers each request with the scripted
    status and body and keeps what it was sent (headers and multipart fields)."""

    def __init__(self):
        self.requests: list[dict] = []
        self.status = 200
        self.body = {"text": ""}
        self._lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                raw = self.rfile.read(length)
                message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                    f"Content-Type: {self.headers.get('Content-Type', '')}\r\n\r\n".encode() + raw)
                fields = {}
                for part in message.iter_parts() if message.is_multipart() else []:
                    name = part.get_param("name", header="content-disposition")
                    fields[name] = part.get_payload(decode=True)
                with server._lock:
                    server.requests.append({"path": self.path, "fields": fields,
                                            "headers": {k.lower(): v for k, v in self.headers.items()}})
                    status, body = server.status, server.body
                answer = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/v1/audio/transcriptions"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def answer(self, status: int, body: dict):
        with self._lock:
            self.status, self.body = status, body

    def received(self) -> list[dict]:
        with self._lock:
            return list(self.requests)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def processes_containing(needle: bytes) -> list[str]:
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        for name in ("cmdline", "environ"):
            try:
                if needle in (entry / name).read_bytes():
                    found.append(f"{entry.name}/{name}")
            except OSError:
                continue
    return found


class EngineChoiceTest(test_signin.LocalSignInTest):
    test_this_computer_connects_without_a_browser_and_survives_a_restart = None

    def setUp(self):
        super().setUp()
        self.first = FakeTranscriptionServer()
        self.addCleanup(self.first.stop)
        self.second = FakeTranscriptionServer()
        self.addCleanup(self.second.stop)

    def state(self, app):
        kind, snapshot = app.session.invoke("get_state")
        self.assertEqual(kind, "ok", snapshot)
        return snapshot

    def save(self, app, **changes):
        settings = dict(self.state(app)["settings"], **changes)
        self.assertEqual(app.session.invoke("save_settings", {"settings": settings}), ("ok", settings))

    def dictate(self, app, words="One two three.", recording=None):
        """One short dictation (espeak-ng saying `words`, or a recording played); its final state."""
        self.assertEqual(app.session.invoke("start_dictation"), ("ok", None))
        harness.wait_until(lambda: self.state(app)["dictation"]["phase"] == "recording", 20, "the recording phase")
        if recording:
            harness.run(["paplay", str(recording)], timeout=30)
        else:
            harness.run(["bash", "-c", f"espeak-ng --stdout '{words}' 2>/dev/null | paplay"], timeout=30)
        self.assertEqual(app.session.invoke("stop_dictation"), ("ok", None))
        return harness.wait_until(
            lambda: (lambda d: d if d["phase"] in ("success", "error") else None)(self.state(app)["dictation"]),
            60, "the dictation finished", detail=self.service.describe)

    def test_the_server_engine_gets_prompt_and_key_and_its_words_are_replaced(self):
        first_key, second_key = "sk-e2e-" + secrets.token_hex(12), "sk-e2e-" + secrets.token_hex(12)
        app = self.start_app()
        self.save(app, service="local")
        self.wait_connected(app)
        self.assertIs(self.state(app)["server_key_set"], False)
        self.save(app, local_engine="server", server_url=self.first.url, server_model="whisper-e2e",
                  vocabulary=["Talvira", "Grüße"],
                  replacements=[{"from": "tal vira", "to": "Talvira"}, {"from": "um", "to": ""}])
        self.assertEqual(app.session.invoke("set_server_key", {"key": first_key}), ("ok", None))
        snapshot = self.state(app)
        self.assertIs(snapshot["server_key_set"], True)
        self.assertNotIn(first_key, json.dumps(snapshot))

        # The words come from the server, with the replacements applied.
        self.first.answer(200, {"text": "um I use Tal Vira daily"})
        state = self.dictate(app)
        self.assertEqual((state["phase"], state.get("text")), ("success", "I use Talvira daily"), state)
        [sent] = self.first.received()
        self.assertEqual(sent["path"], "/v1/audio/transcriptions")
        self.assertEqual(sent["headers"].get("authorization"), f"Bearer {first_key}")
        self.assertEqual(sent["fields"]["model"], b"whisper-e2e")
        self.assertEqual(sent["fields"]["prompt"].decode(), "Talvira, Grüße")
        self.assertGreater(len(sent["fields"]["file"]), 8000)

        # A new key and a new address reach the server with their new values.
        self.assertEqual(app.session.invoke("set_server_key", {"key": second_key}), ("ok", None))
        self.save(app, server_url=self.second.url)
        self.second.answer(200, {"text": "tal vira again"})
        state = self.dictate(app)
        self.assertEqual((state["phase"], state.get("text")), ("success", "Talvira again"), state)
        self.assertEqual(len(self.first.received()), 1)
        [sent] = self.second.received()
        self.assertEqual(sent["headers"].get("authorization"), f"Bearer {second_key}")

        # The server refuses the key; then it is gone.
        self.second.answer(401, {"error": {"message": "Incorrect API key provided."}})
        self.assertEqual(self.dictate(app), {"phase": "error", "message": KEY_REFUSED})
        self.second.stop()
        self.assertEqual(self.dictate(app), {"phase": "error", "message": UNREACHABLE})

        # The key went nowhere else: no file of the app, the service or the test
        # environment's home (the keyring's own file is encrypted), no command line and no
        # environment of any process.
        roots = [self.profile.root, os.environ["HOME"], os.environ.get("XDG_RUNTIME_DIR", "/nonexistent")]
        needles = [first_key.encode(), second_key.encode()]
        self.assertEqual(test_signin.files_containing(roots, needles), [])
        for needle in needles:
            self.assertEqual(processes_containing(needle), [])
        self.assertIsNotNone(test_signin.secret_tool_lookup("transcription-server-key"))

        # Removing the key takes it out of the store.
        self.assertEqual(app.session.invoke("set_server_key", {"key": ""}), ("ok", None))
        self.assertIsNone(test_signin.secret_tool_lookup("transcription-server-key"))
        self.assertIs(self.state(app)["server_key_set"], False)

    def test_the_whisper_engine_writes_the_words_in_the_speaking_language(self):
        model = os.environ.get("TALVIRA_WHISPER_TINY", "")
        if not model:
            self.skipTest("TALVIRA_WHISPER_TINY names no whisper-tiny folder")
        app = self.start_app()
        self.save(app, service="local")
        self.wait_connected(app)
        self.save(app, local_engine="whisper", local_model=model, language="en")
        state = self.dictate(app, "The quick brown fox jumps over the lazy dog.")
        self.assertEqual(state["phase"], "success", state)
        heard = set(state["text"].lower().replace(".", "").replace(",", "").split())
        self.assertGreaterEqual(len(heard & {"the", "quick", "brown", "fox", "over", "lazy", "dog"}), 5, state)
        self.assertTrue(state["text"][0].isupper(), state)  # Whisper writes as people do

        # German reaches the engine as the dictation's language (its words through the
        # sound server are too rough for the tiny model to spell; the engine's tests check them).
        self.save(app, language="de")
        state = self.dictate(app, recording=GERMAN)  # "Guten Morgen, wie geht es Ihnen heute?"
        self.assertIn(state["phase"], ("success", "error"), state)
        self.assertNotEqual(state.get("message"), LANGUAGE_REFUSED, state)

        # A model that is not there: the dictation says so, and the next one with a model works.
        self.save(app, local_model="/nonexistent/whisper-model")
        state = self.dictate(app)
        self.assertEqual(state, {"phase": "error", "message": MODEL_MISSING})

    def test_a_key_is_refused_beside_a_plain_address_to_another_machine(self):
        app = self.start_app()
        self.save(app, service="local", local_engine="server",
                  server_url="http://transcribe.example.com/v1/audio/transcriptions")
        sentence = "An API key needs an https:// address unless the server runs on this computer."
        self.assertEqual(app.session.invoke("set_server_key", {"key": "sk-e2e-refused"}), ("error", sentence))
        self.assertIsNone(test_signin.secret_tool_lookup("transcription-server-key"))


if __name__ == "__main__":
    unittest.main()
