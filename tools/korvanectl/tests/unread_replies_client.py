#!/usr/bin/env python3
# A script client that asks and never reads the answers: it authenticates on
# Korvane's private socket, then sends COUNT calls of Get("status") and reads
# nothing. Prints "disconnected after N" when Korvane closes the connection,
# else "sent N".
#
#   unread_replies_client.py SOCKET COUNT
import os
import socket
import struct
import sys
import time


def pad(data, n):
    return data + b"\0" * ((-len(data)) % n)


def method_call(serial, path, interface, member, signature, body):
    fields = b""
    for code, kind, value in ((1, "o", path), (2, "s", interface), (3, "s", member),
                              (8, "g", signature)):
        fields = pad(fields, 8)
        field = bytes([code, 1]) + kind.encode() + b"\0"
        encoded = value.encode()
        if kind == "g":
            field += bytes([len(encoded)]) + encoded + b"\0"
        else:
            # The header's fixed part and the array length come first: 16 bytes.
            field += b"\0" * ((-(16 + len(fields) + len(field))) % 4)
            field += struct.pack("<I", len(encoded)) + encoded + b"\0"
        fields += field
    head = struct.pack("<cBBBIII", b"l", 1, 0, 1, len(body), serial, len(fields)) + fields
    return pad(head, 8) + body


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
    answer = b""
    while not answer.endswith(b"\r\n"):
        chunk = s.recv(256)
        if not chunk:
            print("refused")
            return
        answer += chunk
    if not answer.startswith(b"OK"):
        print("refused: " + answer.decode(errors="replace"))
        return
    s.sendall(b"BEGIN\r\n")
    body = struct.pack("<I", 6) + b"status\0"
    s.settimeout(60)
    # Korvane may take all the calls in before it answers them: after the
    # burst, one more call every 50 ms shows when it has closed the
    # connection (for two minutes at most).
    deadline = time.monotonic() + 120
    serial = 0
    while serial < count or time.monotonic() < deadline:
        serial += 1
        try:
            s.sendall(method_call(serial, "/", "com.veltrane.Korvane", "Get", "s", body))
        except OSError:
            print("disconnected after %d" % serial, flush=True)
            return
        if serial >= count:
            time.sleep(0.05)
    print("sent %d" % serial, flush=True)


main()
