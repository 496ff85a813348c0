# The interface's page asked for as its own tab would (Host and Referer of the server's origin, one
# request per connection), read until the server closes. Shared by the benchmark clients.
import socket


def page_served(port, timeout):
    """True when the page came back 200 within timeout seconds (each wait bounded by it)."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(("GET /ux/index.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nReferer: http://127.0.0.1:%d/ux/index.html\r\n"
                   "Connection: close\r\n\r\n" % (port, port)).encode())
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        s.close()
        return reply.startswith(b"HTTP/1.1 200")
    except OSError:
        return False
