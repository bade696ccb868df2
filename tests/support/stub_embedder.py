#!/usr/bin/env python3
"""Stand-in embedding server for tests, speaking the two routes of Ollama's API.

The stand-in controller (stub_controller.py) with two unscripted answers of its own:
  POST /api/embeddings  {"embedding": [...]}: a bag of words of --dimension slots (each
                        white-space separated, lower-cased word adds 1 to slot
                        crc32(word) mod dimension), so similar texts get similar vectors.
  GET  /api/tags        {"models": [{"name": --model}]}
Scripting a path (POST /__stub/script) overrides these answers, which is how tests make
the server answer wrongly; every request is recorded as by the stand-in controller.
"""

import argparse
import json
import os
import sys
import zlib
from http.server import ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stub_controller  # noqa: E402


def bag_of_words(text, dimension):
    vector = [0.0] * dimension
    for word in text.split():
        vector[zlib.crc32(word.lower().encode("utf-8")) % dimension] += 1.0
    return vector


class EmbedderHandler(stub_controller.Handler):
    server_version = "StubEmbedder/1"

    def _handle(self):
        target = self._target()
        with self.server.state.changed:
            scripted = target in self.server.state.scripts
        if target.startswith(stub_controller.CONTROL_PREFIX) or scripted:
            super()._handle()
            return
        body = self._read_body()
        self.server.state.record({
            "method": self.command,
            "path": target,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", errors="replace"),
        })
        if target == "/api/embeddings" and self.command == "POST":
            try:
                prompt = json.loads(body).get("prompt", "")
            except (ValueError, AttributeError):
                self._answer(400, json.dumps({"error": "invalid request"}))
                return
            vector = bag_of_words(str(prompt), self.server.dimension)
            self._answer(200, json.dumps({"embedding": vector}))
        elif target == "/api/tags":
            self._answer(200, json.dumps({"models": [{"name": self.server.model}]}))
        else:
            self._answer(404, json.dumps({"error": "not found"}))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _handle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--dimension", type=int, default=8)
    parser.add_argument("--model", default="nomic-embed-text")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), EmbedderHandler)
    server.daemon_threads = True
    server.state = stub_controller.State("")
    server.dimension = args.dimension
    server.model = args.model
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
