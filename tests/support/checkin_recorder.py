"""An HTTPS endpoint on 127.0.0.1 for tests: records each request (path and
ordered header list) as a JSON line and answers as told: a status, a head
followed by a stalled body, or nothing at all.

Times are time.monotonic(), the clock of the test's steady_clock. It listens
on a port the system picks and prints that port once it does.
"""
import argparse
import http.server
import json
import ssl
import threading
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--mode", choices=["answer", "stall", "silent"], default="answer")
    p.add_argument("--location", default="")
    a = p.parse_args()

    lock = threading.Lock()
    forever = threading.Event()

    def record(entry):
        entry["at"] = time.monotonic()
        with lock, open(a.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            record({"event": "request", "path": self.path, "headers": [[k, v] for k, v in self.headers.items()]})
            if a.mode == "silent":
                forever.wait()
            body = b'{"version":"99.0.0","notes":"the check-in never reads this"}\n'
            self.send_response(a.status)
            if a.location:
                self.send_header("Location", a.location)
            if a.mode == "stall":
                self.send_header("Content-Length", str(len(body) * 1000))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                record({"event": "answered"})
                forever.wait()
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            record({"event": "answered"})

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
