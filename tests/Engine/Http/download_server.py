#!/usr/bin/env python3
"""File server of the download tests: HTTP or HTTPS on a loopback port,
answering GET with 200 and ranged GET with 206, logging every request, with
fault switches read from <root>/faults.txt at each request.

faults.txt: one line per path, "<path> <fault> [argument]":
  status404 / status302    the answer to every request of the path
  ignore-range             200 with the whole file, also to ranged requests
  drop <offset>            a ranged request from offset on gets half its body,
                           then the connection is closed
  wrong-range              206 whose Content-Range names the next bytes
  oversize                 206 with 100 bytes more than the range
  huge                     200 with Content-Length 2^32 + 100 and no body
  slow <ms>                answers wait ms first
  hold <name>              answers wait until <root>/<name> exists (30 s at most)
  silent                   reads the request and never answers (60 s at most)
  trickle <ms>             the whole answer, status line and headers too, one
                           byte every ms
  stall <offset>           a ranged request from offset on gets its headers
                           and half its body, then nothing (60 s at most)

requests.log: one line per request, "<path> <Range header or ->".
The chosen port is written to --port-file once the server listens.
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def faults(self):
        table = {}
        try:
            with open(os.path.join(self.server.root, "faults.txt")) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 2:
                        table[parts[0]] = parts[1:]
        except OSError:
            pass
        return table.get(self.path.split("?")[0], [])

    def log_request_line(self, ranged):
        with LOG_LOCK:
            with open(os.path.join(self.server.root, "requests.log"), "a") as f:
                f.write("%s %s\n" % (self.path, ranged or "-"))

    def answer(self, status, headers, body=b""):
        fault = self.faults()
        if fault and fault[0] == "trickle":
            return self.trickle(int(fault[1]) / 1000.0, status, headers, body)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.wfile.flush()
        self.close_connection = True

    def trickle(self, pause, status, headers, body):
        text = "HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("",))[0])
        for name, value in headers + [("Connection", "close")]:
            text += "%s: %s\r\n" % (name, value)
        self.close_connection = True
        try:
            for byte in (text + "\r\n").encode() + body:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                time.sleep(pause)
        except OSError:
            pass  # the client gave up

    def do_GET(self):
        ranged = self.headers.get("Range")
        self.log_request_line(ranged)
        fault = self.faults()
        kind = fault[0] if fault else ""
        if kind == "slow":
            time.sleep(int(fault[1]) / 1000.0)
        if kind == "hold":
            release = os.path.join(self.server.root, fault[1])
            deadline = time.monotonic() + 30
            while not os.path.exists(release) and time.monotonic() < deadline:
                time.sleep(0.01)
        if kind == "silent":
            time.sleep(60)
            self.close_connection = True
            return
        if kind == "status404":
            return self.answer(404, [("Content-Length", "0")])
        if kind == "status302":
            return self.answer(302, [("Location", "/elsewhere"), ("Content-Length", "0")])
        if kind == "huge":
            return self.answer(200, [("Content-Length", str(2**32 + 100))])
        name = self.path.split("?")[0].lstrip("/")
        path = os.path.join(self.server.root, "files", name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return self.answer(404, [("Content-Length", "0")])
        if not ranged or kind == "ignore-range":
            return self.answer(200, [("Content-Length", str(len(data)))], data)
        first, last = ranged.split("=", 1)[1].split("-")
        first, last = int(first), min(int(last), len(data) - 1)
        body = data[first:last + 1]
        if kind == "stall" and first >= int(fault[1]):
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            time.sleep(60)
            self.close_connection = True
            return
        if kind == "drop" and first >= int(fault[1]):
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        shown = (first, last)
        if kind == "wrong-range":
            shown = (first + 1, last + 1)
        if kind == "oversize":
            body = body + b"X" * 100
        return self.answer(206, [("Content-Range", "bytes %d-%d/%d" % (shown[0], shown[1], len(data))),
                                 ("Content-Length", str(len(body)))], body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gives up a connection is no fault of the server.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".part", args.port_file)
    # Ends with its parent: stdin is a pipe the test holds.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
