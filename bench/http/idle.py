"""Opens N keep-alive connections to 127.0.0.1:PORT, makes one request on each,
then holds them all open until stdin closes; prints how many are held."""
import socket
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
request = b'POST /data HTTP/1.1\r\nHost: b\r\nContent-Length: 2\r\n\r\n{}'
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    held.append(s)
print(f"held {len(held)} keep-alive connections", flush=True)
sys.stdin.read()
