#!/usr/bin/env bash
# Starts nginx on 127.0.0.1:PORT serving ROOT with sendfile on, in the foreground-less
# daemon mode, with all its files under WORK. Prints its pid file path.
# usage: nginx_loopback.sh WORK ROOT PORT
set -euo pipefail
work=$1 root=$2 port=$3
mkdir -p "$work/logs" "$work/tmp"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" -g 'user root;' 2>/dev/null || nginx -c "$work/nginx.conf" -p "$work"
echo "$work/nginx.pid"
