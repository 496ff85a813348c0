# The interface's page asked for as its own tab would (Host and Referer of the server's origin): once
# per connection, read until the server closes, or once on a connection the client keeps, read by its
# Content-Length. Shared by the benchmark clients.
import socket


def page_request(port, close):
    return ("GET /ux/index.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nReferer: http://127.0.0.1:%d/ux/index.html\r\n"
            "%s\r\n" % (port, port, "Connection: close\r\n" if close else "")).encode()


def page_served(port, timeout):
    """True when the page came back 200 within timeout seconds (each wait bounded by it)."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        s.sendall(page_request(port, True))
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


def page_kept(port, timeout):
    """A new connection on which the page came back 200 and that the server keeps (no "Connection:
    close"), its reply read whole; None otherwise. Each wait bounded by timeout seconds."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError:
        return None
    try:
        s.sendall(page_request(port, False))
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed before the head")
            reply += chunk
        head, body = reply.split(b"\r\n\r\n", 1)
        fields = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip().lower()
        if not head.startswith(b"HTTP/1.1 200") or fields.get(b"connection") == b"close":
            raise OSError("not kept: %r" % head[:60])
        length = int(fields.get(b"content-length", b"-1"))
        if length < 0:
            raise OSError("no Content-Length")
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                raise OSError("closed in the body")
            body += chunk
        return s
    except (OSError, ValueError):
        s.close()
        return None
