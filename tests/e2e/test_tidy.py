"""The words tidied by the user's own language model, in the real app: a dictation on "This
computer" goes to a stand-in chat completions server on loopback (HTTPS with the build's
development certificate, scripted answers, every request kept) with the key from the
keyring as its bearer header. The tidied words are what the app shows and keeps, beside the
words as transcribed in the history; an answer that is not the tidied words (an HTML page)
leaves them as transcribed with the reason; and the key is in no file, command line or
environment afterwards."""

import http.server
import json
import os
import secrets
import ssl
import threading
import unittest
from pathlib import Path

import harness
import test_engine_choice
import test_signin


def setUpModule():
    harness.require_test_env()
    harness.require_app()


class StandInChat:
    """POST /v1/chat/completions on 127.0.0.1 over HTTPS: by default the user's words with a
    capital and a full stop, as a chat completion; or the scripted status, content type and
    body. Keeps every request (headers and JSON body)."""

    def __init__(self):
        self.requests: list[dict] = []
        self.scripted = None
        self._lock = threading.Lock()
        chat = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))) or b"null")
                with chat._lock:
                    chat.requests.append({"path": self.path, "body": body,
                                          "headers": {k.lower(): v for k, v in self.headers.items()}})
                    scripted = chat.scripted
                if scripted:
                    status, content_type, answer = scripted
                else:
                    words = next(m["content"] for m in body["messages"] if m["role"] == "user")
                    tidied = words[:1].upper() + words[1:] + "."
                    status, content_type = 200, "application/json"
                    answer = json.dumps({"choices": [{"index": 0, "finish_reason": "stop",
                                                      "message": {"role": "assistant", "content": tidied}}]})
                data = answer.encode()
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        devca = Path(os.environ.get("TALVIRA_BUILD_DIR", harness.REPO / "build")) / "devca"
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(devca / "server.pem", devca / "server.key")
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.socket = tls.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}/v1/chat/completions"
        self._thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self._thread.start()

    def answer(self, status: int, content_type: str, body: str):
        with self._lock:
            self.scripted = (status, content_type, body)

    def received(self) -> list[dict]:
        with self._lock:
            return list(self.requests)

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class TidyTest(test_engine_choice.EngineChoiceTest):
    test_the_server_engine_gets_prompt_and_key_and_its_words_are_replaced = None
    test_the_whisper_engine_writes_the_words_in_the_speaking_language = None
    test_a_key_is_refused_beside_a_plain_address_to_another_machine = None

    def setUp(self):
        super().setUp()
        self.chat = StandInChat()
        self.addCleanup(self.chat.stop)

    def test_one_dictation_is_tidied_and_a_page_instead_of_an_answer_leaves_the_words_as_transcribed(self):
        key = "sk-tidy-e2e-" + secrets.token_hex(12)
        app = self.start_app()
        self.save(app, service="local")
        self.wait_connected(app)
        self.save(app, history=True, tidy=True, tidy_url=self.chat.url, tidy_model="llama3.2",
                  tidy_instruction="Write numbers as digits.", vocabulary=["Talvira"])
        self.assertEqual(app.session.invoke("set_tidy_key", {"key": key}), ("ok", None))
        snapshot = self.state(app)
        self.assertIs(snapshot["tidy_key_set"], True)
        self.assertIs(snapshot["server_key_set"], False)
        self.assertNotIn(key, json.dumps(snapshot))

        state = self.dictate(app)
        self.assertEqual(state["phase"], "success", state)
        [sent] = self.chat.received()
        heard = next(m["content"] for m in sent["body"]["messages"] if m["role"] == "user")
        self.assertTrue(heard.startswith("heard "), heard)  # the scripted engine's transcript
        self.assertEqual(state["text"], heard[:1].upper() + heard[1:] + ".")
        self.assertNotIn("tidy_problem", state)
        self.assertEqual(sent["path"], "/v1/chat/completions")
        self.assertEqual(sent["headers"].get("authorization"), f"Bearer {key}")
        self.assertEqual(sent["body"]["model"], "llama3.2")
        system = sent["body"]["messages"][0]["content"]
        self.assertIn("Write numbers as digits.", system)
        self.assertIn("Talvira", system)
        kind, entries = app.session.invoke("search_history", {"query": "", "limit": 5})
        self.assertEqual(kind, "ok", entries)
        self.assertEqual([(e["text"], e.get("heard")) for e in entries], [(state["text"], heard)])

        # A page instead of an answer (a login portal, a proxy): the words as transcribed, and why.
        self.chat.answer(200, "text/html", "<!DOCTYPE html><html><body><h1>Sign in</h1></body></html>")
        state = self.dictate(app)
        self.assertEqual(state["phase"], "success", state)
        self.assertTrue(state["text"].startswith("heard "), state)
        self.assertEqual(state["tidy_problem"], "unusable")

        # The key went nowhere else: no file of the app, the service or the test
        # environment's home (the keyring's own file is encrypted), no command line and no
        # environment of any process.
        roots = [self.profile.root, os.environ["HOME"], os.environ.get("XDG_RUNTIME_DIR", "/nonexistent")]
        self.assertEqual(test_signin.files_containing(roots, [key.encode()]), [])
        self.assertEqual(test_engine_choice.processes_containing(key.encode()), [])
        self.assertIsNotNone(test_signin.secret_tool_lookup("tidy-model-key"))

        self.assertEqual(app.session.invoke("set_tidy_key", {"key": ""}), ("ok", None))
        self.assertIsNone(test_signin.secret_tool_lookup("tidy-model-key"))
        self.assertIs(self.state(app)["tidy_key_set"], False)


if __name__ == "__main__":
    unittest.main()
