# Sourced by benchmark scripts: start_static_nginx OUT starts nginx (one
# worker, keep-alive without limit, pages marked no-cache as the console
# marks them) serving OUT/www on a free port of
# 127.0.0.1, logs and temporary files under OUT; sets nginx_pid and
# nginx_port and waits until it answers. NGINX_HTTP_EXTRA, when set, adds
# directives to the http block.
start_static_nginx() {
  local out="$1"
  mkdir -p "$out/www" "$out/tmp"
  chmod -R a+rX "$out/www"
  nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  cat >"$out/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $out/nginx.pid;
error_log $out/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  ${NGINX_HTTP_EXTRA:-}
  default_type text/xml;
  keepalive_requests 10000000;
  client_body_temp_path $out/tmp;
  proxy_temp_path $out/tmp;
  fastcgi_temp_path $out/tmp;
  uwsgi_temp_path $out/tmp;
  scgi_temp_path $out/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $out/www;
    location / { add_header Cache-Control no-cache; }
  }
}
CONF
  nginx -c "$out/nginx.conf" -p "$out" -e "$out/nginx.err" 2>/dev/null &
  nginx_pid=$!
  local _
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
    sleep 0.05
  done
  echo "nginx did not start: $(cat "$out/nginx.err" 2>/dev/null)" >&2
  return 1
}
