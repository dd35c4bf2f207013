"""nginx on 127.0.0.1 serving a folder over HTTP and HTTPS, with a CA made for the run."""

import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until_listening(process, addresses, seconds: float, pause: float) -> bool:
    """Whether every (host, port) of `addresses` takes a connection within `seconds`, while
    `process` still runs."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if process.poll() is not None:
            return False
        try:
            for address in addresses:
                with socket.create_connection(address, timeout=0.2):
                    pass
            return True
        except OSError:
            time.sleep(pause)
    return False


def end_process(process):
    """SIGTERM, then SIGKILL after 10 s; reaped either way."""
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def make_ca(directory: Path):
    """A CA and a certificate for 127.0.0.1 and localhost signed by it. Returns (ca, cert, key)."""
    directory.mkdir(parents=True, exist_ok=True)
    ca_key, ca_crt = directory / "ca.key", directory / "ca.crt"
    key, csr, crt = directory / "server.key", directory / "server.csr", directory / "server.crt"
    ext = directory / "ext.cnf"
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=fileherd test CA", "-keyout", str(ca_key), "-out", str(ca_crt)], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                    "-keyout", str(key), "-out", str(csr)], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(ca_crt), "-CAkey", str(ca_key),
                    "-CAcreateserial", "-days", "2", "-extfile", str(ext), "-out", str(crt)], **quiet)
    return ca_crt, crt, key


class Nginx:
    def __init__(self, root: Path, work: Path, log_format: str = None, http2: bool = False,
                 server_extra: str = "", addresses=("127.0.0.1",)):
        """`log_format`: nginx variables for each access-log line instead of the default layout;
        `http2`: offer HTTP/2 (ALPN) on the HTTPS port; `server_extra`: directives for both servers
        (an outage's `location`); `addresses`: the loopback addresses the servers listen on (the
        HTTP and HTTPS ports are the same on each)."""
        self.root = Path(root)
        self.log_format = log_format
        self.http2 = http2
        self.server_extra = server_extra
        self.addresses = list(addresses)
        self.work = Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.tls_port = free_port()
        self.ca, self.cert, self.key = make_ca(self.work / "tls")
        self.process = None

    @property
    def http(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def https(self) -> str:
        return f"https://127.0.0.1:{self.tls_port}"

    def start(self):
        conf = self.work / "nginx.conf"
        w = self.work
        log_format = f"log_format custom '{self.log_format}';" if self.log_format else ""
        log_name = " custom" if self.log_format else ""
        h2 = " http2" if self.http2 else ""
        plain = " ".join(f"listen {a}:{self.port};" for a in self.addresses)
        tls = " ".join(f"listen {a}:{self.tls_port} ssl{h2};" for a in self.addresses)
        conf.write_text(f"""
daemon off;
user root;
worker_processes 2;
pid {w}/nginx.pid;
error_log {w}/error.log warn;
events {{ worker_connections {max(256, 64 * len(self.addresses))}; }}
http {{
  {log_format}
  access_log {w}/access.log{log_name};
  client_body_temp_path {w}/body; proxy_temp_path {w}/proxy; fastcgi_temp_path {w}/fastcgi;
  uwsgi_temp_path {w}/uwsgi; scgi_temp_path {w}/scgi;
  types {{ application/json json; }}
  default_type application/octet-stream;
  server {{ {plain} root {self.root}; {self.server_extra} }}
  server {{
    {tls}
    ssl_certificate {self.cert}; ssl_certificate_key {self.key};
    root {self.root}; {self.server_extra}
  }}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.process = subprocess.Popen([nginx, "-c", str(conf), "-p", str(w)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_until_listening(self.process, [(self.addresses[0], self.port), (self.addresses[0], self.tls_port)],
                                10, 0.05):
            return
        raise RuntimeError("nginx did not start: " + (w / "error.log").read_text(errors="replace"))

    def requests(self):
        log = self.work / "access.log"
        return log.read_text().splitlines() if log.exists() else []

    def clear_requests(self):
        """Empties the access log and has nginx reopen it (SIGUSR1), so that requests() lists
        only what comes after."""
        (self.work / "access.log").write_text("")
        self.process.send_signal(signal.SIGUSR1)
        time.sleep(0.3)

    def stop(self):
        if self.process:
            end_process(self.process)
            self.process = None


def transfers(nginx, fragment):
    """(status, body bytes) of each request for `fragment` in nginx's default access-log layout."""
    out = []
    for line in nginx.requests():
        if fragment in line:
            after = line.split('" ', 1)[1].split()
            out.append((int(after[0]), int(after[1])))
    return out


class TrafficServer:
    """Apache Traffic Server on 127.0.0.1 as a caching reverse proxy in front of `origin` (an
    http address), as a CDN's edge stands in front of a studio's origin: its own configuration,
    cache (a small file), logs and runtime folder under `work`, started from Debian's package
    (`trafficserver`) without its service. It caches what the origin says may be cached."""

    def __init__(self, origin: str, work: Path, cache_mib: int = 64):
        self.origin = origin.rstrip("/")
        self.work = Path(work)
        self.cache_mib = cache_mib
        self.port = free_port()
        self.process = None

    @property
    def http(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def _configure(self):
        w = self.work
        etc, cache = w / "etc", w / "cache"
        for d in (etc, cache, w / "log", w / "run"):
            d.mkdir(parents=True, exist_ok=True)
        for f in Path("/etc/trafficserver").iterdir():
            if f.is_file():
                shutil.copy(f, etc / f.name)
            elif f.is_dir() and not (etc / f.name).exists():
                shutil.copytree(f, etc / f.name)
        (w / "runroot.yaml").write_text(
            "prefix: /usr\nexec_prefix: /usr\nbindir: /usr/bin\nsbindir: /usr/sbin\n"
            f"sysconfdir: {etc}\ndatadir: /usr/share/trafficserver\nincludedir: /usr/include\n"
            "libdir: /usr/lib/trafficserver\nlibexecdir: /usr/lib/trafficserver/modules\n"
            f"localstatedir: {w}\nruntimedir: {w / 'run'}\nlogdir: {w / 'log'}\ncachedir: {cache}\n")
        (etc / "storage.config").write_text(f"{cache} {self.cache_mib}M\n")
        (etc / "remap.config").write_text(f"map {self.http}/ {self.origin}/\n")
        settings = {
            # Stay the user that started it (the tests run as root; the package's user owns
            # nothing here).
            "proxy.config.admin.user_id": "STRING #-1",
            "proxy.config.http.server_ports": f"STRING {self.port}:ip-in=127.0.0.1",
            "proxy.config.url_remap.remap_required": "INT 1",
            "proxy.config.reverse_proxy.enabled": "INT 1",
            "proxy.config.exec_thread.autoconfig": "INT 0",
            "proxy.config.exec_thread.limit": "INT 2",
            "proxy.config.cache.ram_cache.size": "INT 16777216",
        }
        lines = [line for line in (etc / "records.config").read_text().splitlines()
                 if not any(line.split()[1:2] == [name] for name in settings)]
        lines += [f"CONFIG {name} {value}" for name, value in settings.items()]
        (etc / "records.config").write_text("\n".join(lines) + "\n")

    def start(self):
        self._configure()
        traffic_server = shutil.which("traffic_server") or "/usr/bin/traffic_server"
        self.out = open(self.work / "traffic_server.out", "wb")
        self.process = subprocess.Popen([traffic_server, f"--run-root={self.work / 'runroot.yaml'}"],
                                        stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if wait_until_listening(self.process, [("127.0.0.1", self.port)], 30, 0.1):
            return
        self.stop()
        raise RuntimeError("traffic_server did not start: "
                           + (self.work / "traffic_server.out").read_text(errors="replace")[-3000:])

    def stop(self):
        if self.process:
            end_process(self.process)
            self.process = None
            self.out.close()
