# The network half of a transfer on this machine with nothing else in the way:
# 128 sealed-chunk-sized bodies (8,388,636 bytes) sent over one loopback TCP
# connection one at a time, each answered with one byte before the next goes,
# as the chunk requests of one file are. Prints MB/s.
import socket
import threading
import time

SIZE = 8388636
COUNT = 128

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)


def serve():
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = memoryview(bytearray(SIZE))
    for _ in range(COUNT):
        got = 0
        while got < SIZE:
            n = conn.recv_into(buf[got:], SIZE - got, socket.MSG_WAITALL)
            if n == 0:
                return
            got += n
        conn.sendall(b"k")
    conn.close()


server = threading.Thread(target=serve)
server.start()
client = socket.create_connection(listener.getsockname())
client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
body = bytes(SIZE)
start = time.perf_counter()
for _ in range(COUNT):
    client.sendall(body)
    if client.recv(1, socket.MSG_WAITALL) != b"k":
        raise SystemExit("the loopback answer went missing")
elapsed = time.perf_counter() - start
server.join()
print("%.0f" % (SIZE * COUNT / elapsed / 1e6))
