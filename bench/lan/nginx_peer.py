"""nginx as the LAN benches' peer: one worker serving a folder on 127.0.0.1, every file it writes
kept under the bench's work folder."""

import os
import subprocess
import time


def start_nginx(work, port, root, autoindex=False):
    """Starts nginx on 127.0.0.1:`port` serving `root` (with its JSON folder listings when
    `autoindex`); returns the process once it has had a moment to listen. SIGQUIT ends it."""
    nginx_dir = f"{work}/nginx"
    os.makedirs(nginx_dir)
    listing = "\n    location / { autoindex on; autoindex_format json; }" if autoindex else ""
    with open(f"{nginx_dir}/nginx.conf", "w") as f:
        f.write(f"""
worker_processes 1;
daemon off;
user root;
pid {nginx_dir}/nginx.pid;
error_log {nginx_dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {nginx_dir}/body;
  proxy_temp_path {nginx_dir}/proxy;
  fastcgi_temp_path {nginx_dir}/fastcgi;
  uwsgi_temp_path {nginx_dir}/uwsgi;
  scgi_temp_path {nginx_dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {root};{listing}
  }}
}}
""")
    nginx = subprocess.Popen(["nginx", "-c", f"{nginx_dir}/nginx.conf", "-p", nginx_dir],
                             stderr=subprocess.DEVNULL)
    time.sleep(1)
    return nginx
