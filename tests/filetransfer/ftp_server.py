"""A real FTP server for the transfer tests (pyftpdlib, Debian's
python3-pyftpdlib): one virtual user, passive ports, optional throttling.

    /usr/bin/python3 ftp_server.py <port> <root> <user> <password> [<bytes per second>]
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import ThreadedFTPServer


def main():
    port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    rate = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    auth = DummyAuthorizer()
    auth.add_user(user, password, root, perm="elradfmwMT")

    class Handler(FTPHandler):
        pass

    Handler.authorizer = auth
    Handler.passive_ports = range(60000, 65000)
    Handler.masquerade_address = None
    if rate:
        class Throttled(ThrottledDTPHandler):
            read_limit = rate
            write_limit = rate

        Handler.dtp_handler = Throttled
    server = ThreadedFTPServer(("127.0.0.1", port), Handler)
    server.max_cons = 64
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
