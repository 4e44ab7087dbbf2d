"""A forwarding proxy for the proxy tests: absolute-form requests for http and
CONNECT tunnels for https, to loopback targets only. Each use is recorded in
the journal under the tag "_proxy"."""

import select
import socket
import socketserver
import urllib.parse

from . import journal

_LOOPBACK = ("127.0.0.1", "localhost")


def _read_head(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        more = connection.recv(65536)
        if not more:
            return None, b""
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def _relay(first, second):
    sockets = [first, second]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for source in readable:
            target = second if source is first else first
            try:
                data = source.recv(65536)
            except OSError:
                return
            if not data:
                return
            target.sendall(data)


class _ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        head, rest = _read_head(client)
        if head is None:
            return
        lines = head.split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        journal.record("_proxy", {"method": method, "target": target})
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            if host not in _LOOPBACK:
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            upstream = socket.create_connection((host, int(port)))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            _relay(client, upstream)
            upstream.close()
            return
        parsed = urllib.parse.urlsplit(target)
        if parsed.hostname not in _LOOPBACK:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        headers = [line for line in lines[1:]
                   if not line.lower().startswith(("connection:", "proxy-connection:", "keep-alive:"))]
        path = parsed.path or "/"
        if parsed.query:
            path += "?" + parsed.query
        request = "%s %s %s\r\n%s\r\nConnection: close\r\nVia: 1.1 loopback-test-proxy\r\n\r\n" % (
            method, path, version, "\r\n".join(headers))
        upstream = socket.create_connection((parsed.hostname, parsed.port or 80))
        upstream.sendall(request.encode("latin-1") + rest)
        _relay(client, upstream)
        upstream.close()


class _ProxyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def make_proxy():
    return _ProxyServer(("127.0.0.1", 0), _ProxyHandler)
