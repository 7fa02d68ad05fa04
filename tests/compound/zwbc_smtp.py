"""Loopback SMTP sink for the e-mail tests.

Binds 127.0.0.1 on a free port, prints the port on its first output line, and writes every
message it receives to OUTDIR/<n>.eml, preceded by "MAIL FROM:" and "RCPT TO:" lines of the
envelope and a blank line. Ends when its standard input closes or after LIFETIME seconds.
"""
import asyncio
import os
import socket
import sys

from aiosmtpd.smtp import SMTP

LIFETIME = 120


class Sink:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.outdir, "%d.eml" % self.count)
        head = "MAIL FROM:%s\n" % envelope.mail_from
        head += "".join("RCPT TO:%s\n" % r for r in envelope.rcpt_tos)
        with open(path + ".tmp", "wb") as out:
            out.write(head.encode() + b"\n" + envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"


async def main(outdir):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    loop = asyncio.get_running_loop()
    handler = Sink(outdir)
    server = await loop.create_server(lambda: SMTP(handler, hostname="zwbc-sink"), sock=sock)
    print(sock.getsockname()[1], flush=True)
    stdin_closed = loop.run_in_executor(None, sys.stdin.read)
    try:
        await asyncio.wait_for(stdin_closed, LIFETIME)
    except asyncio.TimeoutError:
        pass
    server.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
    os._exit(0)
