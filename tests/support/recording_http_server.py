#!/usr/bin/env python3
"""A small HTTP server on loopback for tests: records every request byte for
byte and answers as the test wants.

Usage: recording_http_server.py DIR [--tls CERT KEY] [--discard-body]
                                    [--small-receive-buffer]

It listens on 127.0.0.1 on a free port and writes the port number to
DIR/port. For the n-th request (n = 1, 2, ...):
  DIR/started-<n>        appears once the request's header has arrived
  DIR/request-<n>.bin    the request's bytes as received: request line,
                         header, body (with --discard-body the body is
                         replaced by the line "discarded <count> bytes")
  DIR/request-<n>.done   "complete" or "incomplete" (the client closed the
                         connection early); written after request-<n>.bin
The answer is read from DIR/answer when the request is complete: its first
line is the status code, the rest the body (default: 200 and {"code":1}).
Control files the test may write:
  DIR/pause-after   a number: after that many body bytes the server writes
                    DIR/paused-<n> and reads nothing more until DIR/resume
                    exists
  DIR/trickle       present: the body is read 4 KiB at a time, 20 ms apart
DIR/most-at-once holds the largest number of requests that were in progress
at the same time (from the end of the header until the answer is sent).
A request with "Expect: 100-continue" gets "100 Continue" first. A TLS
handshake that fails adds a line to DIR/tls-failures. The server runs until
it is killed.
"""

import os
import re
import socket
import ssl
import sys
import threading
import time

REASONS = {100: "Continue", 200: "OK", 400: "Bad Request", 404: "Not Found", 500: "Internal Server Error"}


class Recorder:
    def __init__(self, directory, discard_body):
        self.directory = directory
        self.discard_body = discard_body
        self.lock = threading.Lock()
        self.count = 0
        self.in_progress = 0
        self.most_at_once = 0

    def path(self, name):
        return os.path.join(self.directory, name)

    def begin_request(self):
        with self.lock:
            self.count += 1
            self.in_progress += 1
            if self.in_progress > self.most_at_once:
                self.most_at_once = self.in_progress
                self.write_atomically("most-at-once", str(self.most_at_once).encode("ascii"))
            return self.count

    def end_request(self):
        with self.lock:
            self.in_progress -= 1

    def write_atomically(self, name, data):
        temporary = self.path(name + ".tmp")
        with open(temporary, "wb") as file:
            file.write(data)
        os.rename(temporary, self.path(name))

    def note_tls_failure(self, text):
        with self.lock:
            with open(self.path("tls-failures"), "a") as file:
                file.write(text.replace("\n", " ") + "\n")


def read_control_number(recorder, name):
    try:
        with open(recorder.path(name)) as file:
            return int(file.read().strip())
    except (OSError, ValueError):
        return None


def answer(recorder):
    try:
        with open(recorder.path("answer"), "rb") as file:
            content = file.read()
    except OSError:
        content = b'200\n{"code":1}'
    first, _, body = content.partition(b"\n")
    status = int(first.strip() or b"200")
    reason = REASONS.get(status, "Status")
    head = "HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, reason, len(body))
    return head.encode("ascii") + body


def serve(connection, recorder):
    number = None
    received = bytearray()
    body_count = 0
    complete = False
    try:
        while b"\r\n\r\n" not in received:
            chunk = connection.recv(65536)
            if not chunk:
                return
            received += chunk
            if len(received) > (1 << 20):
                return
        number = recorder.begin_request()
        header_end = received.index(b"\r\n\r\n") + 4
        header = bytes(received[:header_end])
        body = received[header_end:]
        received = bytearray(header)
        recorder.write_atomically("started-%d" % number, b"")

        match = re.search(rb"(?im)^content-length:\s*(\d+)\s*$", header)
        length = int(match.group(1)) if match else 0
        if re.search(rb"(?im)^expect:\s*100-continue\s*$", header):
            connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        pause_after = read_control_number(recorder, "pause-after")
        trickle = os.path.exists(recorder.path("trickle"))

        def take(chunk):
            nonlocal body_count
            body_count += len(chunk)
            if not recorder.discard_body:
                received.extend(chunk)

        take(bytes(body))
        paused = False
        while body_count < length:
            if pause_after is not None and not paused and body_count >= pause_after:
                paused = True
                recorder.write_atomically("paused-%d" % number, b"")
                while not os.path.exists(recorder.path("resume")):
                    time.sleep(0.01)
            want = min(length - body_count, 4096 if trickle else 1 << 20)
            if pause_after is not None and not paused:
                want = min(want, max(pause_after - body_count, 1))
            chunk = connection.recv(want)
            if not chunk:
                break
            take(chunk)
            if trickle:
                time.sleep(0.02)
        complete = body_count >= length
    except (OSError, ssl.SSLError):
        complete = False
    finally:
        if number is not None:
            data = bytes(received)
            if recorder.discard_body:
                data += b"discarded %d bytes\n" % body_count
            recorder.write_atomically("request-%d.bin" % number, data)
            recorder.write_atomically("request-%d.done" % number, b"complete" if complete else b"incomplete")
            # Before the answer: a client that waits for it cannot start its
            # next request while this one still counts.
            recorder.end_request()
    try:
        if complete:
            connection.sendall(answer(recorder))
            connection.shutdown(socket.SHUT_WR)
    except (OSError, ssl.SSLError):
        pass


def handle(connection, recorder, context):
    try:
        if context is not None:
            try:
                connection = context.wrap_socket(connection, server_side=True)
            except (OSError, ssl.SSLError) as error:
                recorder.note_tls_failure(str(error))
                return
        serve(connection, recorder)
    finally:
        try:
            connection.close()
        except OSError:
            pass


def main(arguments):
    directory = arguments[0]
    context = None
    discard_body = "--discard-body" in arguments
    small_buffer = "--small-receive-buffer" in arguments
    if "--tls" in arguments:
        at = arguments.index("--tls")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments[at + 1], arguments[at + 2])
    recorder = Recorder(directory, discard_body)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if small_buffer:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    recorder.write_atomically("port", str(listener.getsockname()[1]).encode("ascii"))
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=handle, args=(connection, recorder, context), daemon=True).start()


if __name__ == "__main__":
    main(sys.argv[1:])
