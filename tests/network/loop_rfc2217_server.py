#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""An RFC 2217 test server: pyserial's PortManager on a loop:// port, so what
a client writes comes back, and every command is acknowledged, DTR and RTS
included (which ser2net on a pseudo-terminal never acknowledges).
usage: loop_rfc2217_server.py PORT   (listens on 127.0.0.1, one client at a time)"""
import socket
import sys
import threading

import serial
import serial.rfc2217

port = int(sys.argv[1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(('127.0.0.1', port))
listener.listen(1)
while True:
    client, _ = listener.accept()
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    loop = serial.serial_for_url('loop://', timeout=0.05)

    class Connection:
        def write(self, data):
            client.sendall(data)

    manager = serial.rfc2217.PortManager(loop, Connection())
    alive = [True]

    def loop_to_network():
        while alive[0]:
            try:
                data = loop.read(4096)
                if data:
                    client.sendall(b''.join(manager.escape(data)))
                manager.check_modem_lines()
            except Exception:
                break

    sender = threading.Thread(target=loop_to_network, daemon=True)
    sender.start()
    while True:
        try:
            data = client.recv(4096)
        except OSError:
            data = b''
        if not data:
            break
        loop.write(b''.join(manager.filter(data)))
    alive[0] = False
    sender.join()
    loop.close()
    client.close()
