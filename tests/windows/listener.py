#!/usr/bin/env python3
"""A recording chart service for the Windows suite, on 127.0.0.1 and a port the system picks.

  listener.py PORT_FILE RECORD_DIR [DOWN_FILE]

Writes its port to PORT_FILE once it listens, then serves until killed. Each request's bytes, as they
arrived up to the end of its head, go to RECORD_DIR/request-N (N from 1). A request for level H
(chld=H), and every request while DOWN_FILE exists, gets a 503 with an HTML error page; every other one
the QR code of its chl as a PNG picture, made by qrencode. Each connection is closed by its client first.
"""
import os
import socket
import subprocess
import sys
import threading
import urllib.parse

ERROR_PAGE = (b"<!DOCTYPE html><html><head><title>Chart service unavailable</title></head>"
              b"<body><p>Try again later.</p></body></html>")


def answer(head: bytes, down: bool) -> bytes:
    target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("ascii")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, keep_blank_values=True, encoding="utf-8")
    if down or query.get("chld") == ["H"]:
        status, kind, body = b"503 Service Unavailable", b"text/html; charset=utf-8", ERROR_PAGE
    else:
        data = query.get("chl", [""])[0].encode("utf-8")
        body = subprocess.run(["qrencode", "-t", "PNG", "-o", "-", "-s", "6", "-m", "4", "-l", "L", "-8"],
                              input=data, stdout=subprocess.PIPE, check=True).stdout
        status, kind = b"200 OK", b"image/png"
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: " + kind + b"\r\nContent-Length: " +
            str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def serve(connection: socket.socket, path: str, down_file: str) -> None:
    with connection:
        head = b""
        while b"\r\n\r\n" not in head:
            piece = connection.recv(65536)
            if not piece:
                return
            head += piece
        with open(path + ".part", "wb") as out:
            out.write(head)
        os.rename(path + ".part", path)
        connection.sendall(answer(head, bool(down_file) and os.path.exists(down_file)))
        # The client closes first, so that the port is left without connections in TIME_WAIT, which keep
        # Wine from binding it again (and the suite has the service bind it once this listener is gone).
        connection.settimeout(10)
        try:
            while connection.recv(65536):
                pass
        except OSError:
            pass


def main() -> None:
    port_file, record_dir = sys.argv[1], sys.argv[2]
    down_file = sys.argv[3] if len(sys.argv) > 3 else ""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".part", "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".part", port_file)
    count = 0
    while True:
        connection, _ = listener.accept()
        count += 1
        threading.Thread(target=serve, args=(connection, os.path.join(record_dir, f"request-{count}"), down_file),
                         daemon=True).start()


if __name__ == "__main__":
    main()
