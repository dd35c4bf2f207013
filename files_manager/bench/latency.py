#!/usr/bin/env python3
"""HTTP/2 against HTTP/1.1 for one install of many small files, on loopback and behind a link
that delays every byte (a TCP relay on 127.0.0.1 that holds each chunk for --delay-ms in each
direction, so a round trip costs twice that).

Usage: latency.py --fileherd PATH [--files N] [--kib N] [--delay-ms N] [--runs N]

Rows: fileherd's install over HTTPS from an nginx that offers HTTP/2 and from one that offers
only HTTP/1.1, with the connections nginx saw (its $connection); beside them curl's --parallel
with 10 transfers at a time over the same two servers, which multiplexes HTTP/2 streams on one
connection: what one connection per job would give at the same number of transfers in flight.
Needs nginx, curl and openssl.
"""

import argparse
import asyncio
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from compare import PARALLEL, VARIANT, Site  # noqa: E402
from server import Nginx, free_port  # noqa: E402


class DelayingRelay:
    """Accepts on a port of 127.0.0.1 and relays each connection to `upstream`, every chunk held
    `delay` seconds before it is passed on, in order."""

    def __init__(self, upstream_port: int, delay: float):
        self.upstream_port = upstream_port
        self.delay = delay
        self.port = free_port()
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        self.ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", self.port))
        self.ready.set()
        self.loop.run_until_complete(server.serve_forever())

    async def _pipe(self, reader, writer):
        queue: asyncio.Queue = asyncio.Queue()

        async def take():
            while True:
                data = await reader.read(65536)
                await queue.put((time.monotonic() + self.delay, data))
                if not data:
                    return

        async def give():
            while True:
                due, data = await queue.get()
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()

        try:
            await asyncio.gather(take(), give())
        except (ConnectionError, OSError):
            pass

    async def _serve(self, client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.upstream_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(self._pipe(client_reader, up_writer),
                             self._pipe(up_reader, client_writer))
        for w in (client_writer, up_writer):
            w.close()


def connections_of(nginx: Nginx) -> int:
    """The connections of the requests since clear_requests (the log holds $connection)."""
    return len({line.split()[0] for line in nginx.requests() if line.strip()})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--fileherd", required=True)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--kib", type=int, default=16)
    parser.add_argument("--delay-ms", type=float, default=25.0,
                        help="held in each direction; a round trip costs twice this")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/tmp/fileherd-latency")
    opts = parser.parse_args()

    work = Path(opts.work)
    shutil.rmtree(work, ignore_errors=True)
    site = Site(work / "site", "many")
    urls = []
    for i in range(opts.files):
        path = f"/PackFiles/f{i:05}.bin"
        site.plain(path, os.urandom(opts.kib * 1024))
        urls.append(path)
    site.write()

    servers = {"HTTP/2": Nginx(work / "site", work / "nginx-h2", log_format="$connection",
                               http2=True),
               "HTTP/1.1": Nginx(work / "site", work / "nginx-h1", log_format="$connection")}
    for nginx in servers.values():
        nginx.start()
    print(f"{opts.files} files of {opts.kib} KiB over HTTPS, {PARALLEL} transfers at a time; "
          f"medians of {opts.runs} runs")
    print(f"| {'link':<22} | {'protocol':<8} | {'fileherd':>9} | {'conns':>5} | "
          f"{'curl --parallel':>15} | {'conns':>5} |")
    try:
        for delay in (0.0, opts.delay_ms / 1000):
            relays = {}
            for name, nginx in servers.items():
                if delay:
                    relays[name] = DelayingRelay(nginx.tls_port, delay)
                    relays[name].start()
            for name, nginx in servers.items():
                port = relays[name].port if delay else nginx.tls_port
                endpoint = f"https://127.0.0.1:{port}"
                games = work / "games"
                ours, theirs, our_conns, their_conns = [], [], 0, 0
                config = work / "curl.txt"
                out = work / "curl-out"
                config.write_text("".join(
                    f'url = "{endpoint}/many{u}"\noutput = "{out}{u}"\n' for u in urls))
                for _ in range(opts.runs):
                    shutil.rmtree(games, ignore_errors=True)
                    games.mkdir()
                    nginx.clear_requests()
                    start = time.monotonic()
                    status = subprocess.run(
                        [opts.fileherd, "--gameFilesEndpoint", endpoint, "--gameVersion", "many",
                         "--gameDirectory", str(games), "--gameClientVariant", VARIANT,
                         "--patchBinPath", "/bin/false", "--caBundle", str(nginx.ca),
                         "--logLevel", "error"], stdout=subprocess.DEVNULL).returncode
                    ours.append(time.monotonic() - start)
                    if status != 0:
                        raise SystemExit(f"fileherd over {name}: exit status {status}")
                    time.sleep(0.3)
                    our_conns = connections_of(nginx)

                    shutil.rmtree(out, ignore_errors=True)
                    nginx.clear_requests()
                    start = time.monotonic()
                    subprocess.run(["curl", "-sf", "--parallel", "--parallel-max", str(PARALLEL),
                                    "--create-dirs", "--cacert", str(nginx.ca),
                                    "--http2" if name == "HTTP/2" else "--http1.1",
                                    "-K", str(config)], check=True, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                    theirs.append(time.monotonic() - start)
                    time.sleep(0.3)
                    their_conns = connections_of(nginx)
                link = f"{delay * 2000:.0f} ms round trip" if delay else "loopback"
                print(f"| {link:<22} | {name:<8} | {statistics.median(ours):8.2f}s | "
                      f"{our_conns:>5} | {statistics.median(theirs):14.2f}s | {their_conns:>5} |",
                      flush=True)
    finally:
        for nginx in servers.values():
            nginx.stop()


if __name__ == "__main__":
    main()
