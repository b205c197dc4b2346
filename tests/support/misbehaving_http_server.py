"""A test server on 127.0.0.1, optionally over TLS, for answers a plain file
server does not give. Paths (NAME is a file in the served directory):
  /files/NAME            the file, honouring "Range: bytes=N-" (206/416)
  /wrong-range/NAME      206 from byte 0 whatever range was asked for
  /unrequested-206/NAME  206 with the whole file even without a Range
  /drop/NAME             without a Range: half the body, then the connection
                         closes; with a Range: as /files/
  /stall/NAME            the first 1000 bytes, then nothing until the client
                         hangs up (or ten minutes pass)
  /no-length/NAME        200 without Content-Length, closed at the end
  /trailer/NAME          200, chunked, with a trailer after the body
  /status/CODE           CODE with a short text body
  /redirect/CODE?URL     CODE with "Location: URL"
Usage: misbehaving_http_server.py DIR [CERT KEY]
It listens on a port the system picks and prints that port once it does.
"""
import os
import ssl
import sys
import urllib.parse

import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from range_http_server import Handler as RangeHandler  # noqa: E402


class Handler(RangeHandler):
    protocol_version = "HTTP/1.1"

    def read_file(self, name):
        path = os.path.join(os.getcwd(), os.path.basename(name))
        with open(path, "rb") as f:
            return f.read()

    def head(self, status, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def wait_for_hang_up(self):
        # the bound only turns a client that never gives up into a failure
        self.connection.settimeout(600)
        try:
            while self.connection.recv(4096):
                pass
        except (ConnectionError, ssl.SSLError, TimeoutError):
            pass

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        _, kind, arg = (parts.path.split("/", 2) + ["", ""])[:3]
        has_range = "Range" in self.headers
        if kind == "files" or (kind == "drop" and has_range):
            self.path = "/" + arg
            return RangeHandler.do_GET(self)
        if kind == "status":
            body = b"error page from the test server\n"
            self.head(int(arg), [("Content-Length", str(len(body)))])
            self.wfile.write(body)
            return
        if kind == "redirect":
            self.head(int(arg), [("Location", urllib.parse.unquote(parts.query)), ("Content-Length", "0")])
            return
        data = self.read_file(arg)
        n = len(data)
        if kind in ("wrong-range", "unrequested-206"):
            self.head(206, [("Content-Range", f"bytes 0-{n - 1}/{n}"), ("Content-Length", str(n))])
            self.wfile.write(data)
        elif kind == "drop":
            self.head(200, [("Content-Length", str(n))])
            self.wfile.write(data[: n // 2])
            self.wfile.flush()
            self.close_connection = True
        elif kind == "stall":
            # head and first bytes in one write: a client that has the head
            # has the bytes too
            head = f"HTTP/1.1 200 OK\r\nContent-Length: {n}\r\n\r\n".encode()
            self.wfile.write(head + data[:1000])
            self.wfile.flush()
            # no timer: however slow the machine, the stall lasts until the
            # client gives up or is stopped
            self.wait_for_hang_up()
            self.close_connection = True
        elif kind == "trailer":
            self.head(200, [("Transfer-Encoding", "chunked"), ("Trailer", "X-Check")])
            for i in range(0, n, 65536):
                chunk = data[i : i + 65536]
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            self.wfile.write(b"0\r\nX-Check: done\r\n\r\n")
        elif kind == "no-length":
            self.head(200, [("Connection", "close")])
            self.wfile.write(data)
            self.close_connection = True
        else:
            self.head(404, [("Content-Length", "0")])


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up mid-answer are part of the tests.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)


if __name__ == "__main__":
    os.chdir(sys.argv[1])
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) >= 4:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
