#!/usr/bin/env python3
"""Starts the loopback test service and prints one line with its ports:

    READY http=<port> https=<port> proxy=<port> ca=<file>

With --refusing-tls the line goes on with the HTTPS servers a client that
checks its peer refuses (see tls.refusing_contexts), "name=<port>" each, and
"oldtls=0" when this machine cannot serve TLS 1.0.

It serves until its standard input closes (or it is terminated). Everything
binds to 127.0.0.1 with ports chosen by the system.
"""

import argparse
import importlib
import os
import pkgutil
import sys
import threading

# The source tree stays clean of compiled files.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from plenkor_service import core, proxy, services, tls  # noqa: E402


def load_router():
    router = core.Router()
    for module in pkgutil.iter_modules(services.__path__):
        importlib.import_module("plenkor_service.services." + module.name).register(router)
    return router


def serve(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", required=True, help="folder for the test CA and certificates")
    parser.add_argument("--refusing-tls", action="store_true",
                        help="also serve HTTPS that a careful client refuses")
    args = parser.parse_args()

    router = load_router()
    ca_file, cert_file, key_file = tls.make_material(os.path.join(args.workdir, "tls"))
    plain = serve(core.make_server(router))
    secure = serve(core.make_server(router, tls=(cert_file, key_file)))
    forwarder = serve(proxy.make_proxy())
    servers = [plain, secure, forwarder]
    refusing = ""
    if args.refusing_tls:
        contexts = tls.refusing_contexts(os.path.join(args.workdir, "tls"))
        for name in ("wronghost", "expired", "oldtls"):
            port = 0
            if name in contexts:
                servers.append(serve(core.make_server(router, tls=contexts[name])))
                port = servers[-1].server_address[1]
            refusing += " %s=%d" % (name, port)

    print("READY http=%d https=%d proxy=%d ca=%s%s" % (
        plain.server_address[1], secure.server_address[1], forwarder.server_address[1], ca_file,
        refusing), flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    for server in servers:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
