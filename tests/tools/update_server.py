# A loopback-only HTTPS server for the update check test. It binds a free port on 127.0.0.1,
# writes the port to argv[3] and answers /kelvorant_Update.json by the mode named in argv[4] (a
# file the test rewrites between requests). Each request's path is appended to argv[5] when given.
import http.server
import ssl
import sys

cert, key, port_file, mode_file = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if len(sys.argv) > 5:
            with open(sys.argv[5], "a") as f:
                f.write(self.path + "\n")
        with open(mode_file) as f:
            mode = f.read().strip()
        port = self.server.server_address[1]
        if self.path == "/moved.json":
            return self.reply(200, b'{"version": "9.0.0"}')
        if mode == "newer":
            return self.reply(200, b'{"version": "7.10", "windows": "kel-7.10.exe"}')
        if mode == "newer-default-name":
            return self.reply(200, b'{"version": "8", "windows": null}')
        if mode == "equal":
            return self.reply(200, b'{"version": "7.2.59.0"}')
        if mode == "error":
            return self.reply(500, b"oops")
        if mode == "no-version":
            return self.reply(200, b'{"windows": "x.exe"}')
        if mode == "https-redirect":
            return self.reply(302, headers=[("Location", "https://127.0.0.1:%d/moved.json" % port)])
        if mode == "http-redirect":
            return self.reply(302, headers=[("Location", "http://127.0.0.1:%d/moved.json" % port)])
        if mode == "big":
            return self.reply(200, b'{"version": "9", "pad": "' + b"x" * 70000 + b'"}')
        return self.reply(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
