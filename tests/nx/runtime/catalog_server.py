#!/usr/bin/env python3
"""The mod site as the catalogue test needs it: an HTTPS server on loopback with the test's
own certificate, answering for the site's two hosts (the test routes both to it).

  catalog_server.py FOLDER CERT KEY

Serves until its standard input closes. Prints its port on the first line of standard
output. Each request reads FOLDER/mode (one word) to decide what to answer, and appends
"METHOD HOST PATH" to FOLDER/requests, so the test sees what was asked for:

  ok        index, profile, /dl/1 redirected once to the file host, the ZIP
  five      /dl/1 reaches the ZIP after 5 redirects between the two hosts
  six       the same with 6 redirects
  otherhost /dl/1 redirects to a host that is not the site's
  http      /dl/1 redirects to plain HTTP on the file host
  port      /dl/1 redirects to the file host on port 8443
  badjson   the index is not JSON
  big       the ZIP is larger than the size the profile states
  hugejson  the index is larger than 4 MiB
  busy      the index answers 503
  slow      the ZIP comes slowly: half of it, then the rest after 20 s
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

folder, cert, key = sys.argv[1:4]
GAME = int(os.environ.get("CATALOG_GAME", "0"))


def mode():
    try:
        with open(os.path.join(folder, "mode")) as f:
            return f.read().strip()
    except OSError:
        return "ok"


def archive():
    with open(os.path.join(folder, "mod.zip"), "rb") as f:
        return f.read()


def index():
    records = []
    # Mods of the game, one of another game in between, and more than the list shows.
    for i in range(150):
        records.append({
            "_idRow": 1000 + i,
            "_sName": "Mod %d" % i,
            "_aSubmitter": {"_sName": "Author %d" % i},
            "_aRootCategory": {"_sName": "Skins"},
            "_aGame": {"_idRow": GAME if i != 1 else GAME + 1},
        })
    records[0].update({"_idRow": 77, "_sName": "Texto\r\n[Mod]\nname=evil\x07 %s", "_aRootCategory": {"_sName": "Translation"}})
    records[2].update({"_idRow": 78, "_sName": "Patch", "_aRootCategory": {"_sName": "Code Patches"}})
    return {"_aRecords": records}


def profile(size):
    return {
        "_aGame": {"_idRow": GAME},
        "_bIsWithheld": False,
        "_bIsTrashed": False,
        "_aFiles": [
            {"_sFile": "old.zip", "_bIsArchived": True, "_sDownloadUrl": "https://gamebanana.com/dl/9", "_nFilesize": 10},
            {"_sFile": "readme.7z", "_bIsArchived": False, "_sDownloadUrl": "https://gamebanana.com/dl/8", "_nFilesize": 10},
            {"_sFile": "../../../evil\r\nname.zip", "_bIsArchived": False, "_sDownloadUrl": "https://gamebanana.com/dl/1", "_nFilesize": size},
        ],
    }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, to):
        self.send(302, b"moved", [("Location", to)])

    def do_GET(self):
        host = self.headers.get("Host", "")
        with open(os.path.join(folder, "requests"), "a") as f:
            f.write("GET %s %s %s | %s\n" % (host, self.path, self.headers.get("User-Agent", ""),
                                              self.headers.get("Accept", "")))
        m = mode()
        zipped = archive()
        path = self.path
        if path.startswith("/apiv11/Mod/Index?"):
            if m == "busy":
                return self.send(503, b"busy")
            if m == "hugejson":
                body = json.dumps({"_aRecords": [], "_sPad": "x" * (4 << 20)}).encode()
                return self.send(200, body, [("Content-Type", "application/json")])
            if m == "badjson":
                return self.send(200, b'{"_aRecords": [ {"_idRow": 1,', [("Content-Type", "application/json")])
            return self.send(200, json.dumps(index()).encode(), [("Content-Type", "application/json")])
        if path.startswith("/apiv11/Mod/77/ProfilePage"):
            size = len(zipped) - 100 if m == "big" else len(zipped)
            return self.send(200, json.dumps(profile(size)).encode(), [("Content-Type", "application/json")])
        if path == "/dl/1":
            hops = {"five": 5, "six": 6}.get(m, 1)
            if m == "otherhost":
                return self.redirect("https://example.com/files/mod.zip")
            if m == "http":
                return self.redirect("http://files.gamebanana.com/files/mod.zip")
            if m == "port":
                return self.redirect("https://files.gamebanana.com:8443/files/mod.zip")
            if hops == 1:
                return self.redirect("https://files.gamebanana.com/files/mod.zip")
            return self.redirect("https://files.gamebanana.com/hop/%d" % (hops - 2))
        if path.startswith("/hop/"):
            left = int(path[5:])
            if left == 0:
                return self.redirect("/files/mod.zip")  # relative, on the same host
            other = "gamebanana.com" if host.startswith("files.") else "files.gamebanana.com"
            return self.redirect("https://%s/hop/%d" % (other, left - 1))
        if path == "/files/mod.zip":
            if m == "slow":
                self.send_response(200)
                self.send_header("Content-Length", str(len(zipped)))
                self.end_headers()
                self.wfile.write(zipped[: len(zipped) // 2])
                self.wfile.flush()
                time.sleep(20)
                try:
                    self.wfile.write(zipped[len(zipped) // 2:])
                except OSError:
                    pass
                return
            return self.send(200, zipped, [("Content-Type", "application/zip")])
        self.send(404, b"not here")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
server.shutdown()
