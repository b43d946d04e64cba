# Runs a private nginx that serves one directory on a free loopback port: for the end-to-end
# test and the demo. Never touches the system's nginx service or its configuration.
# Source this file, then:
#   hrw_nginx_start ROOT STATE_DIR [PORT]  serves ROOT on PORT (default: a free one); sets
#                                          HRW_NGINX_PORT. While a file ROOT/.slow exists, each
#                                          transfer is limited to 32 KiB a second.
#   hrw_nginx_stop STATE_DIR               stops it (idempotent)

hrw_nginx_binary() {
  local candidate
  for candidate in "$(command -v nginx 2>/dev/null)" /usr/sbin/nginx; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  echo "nginx not found (scripts/setup.sh installs it)" >&2
  return 1
}

hrw_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

hrw_nginx_start() {
  local root=$1 state=$2 wanted=${3:-}
  local nginx port user_line="" attempt
  nginx=$(hrw_nginx_binary) || return 1
  mkdir -p "$state/logs" "$state/temp"
  # Run as root, nginx's workers would switch to "nobody", who cannot read a private sandbox.
  if [ "$(id -u)" -eq 0 ]; then
    user_line="user root;"
  fi
  for attempt in 1 2 3 4 5; do
    port=${wanted:-$(hrw_free_port)}
    cat > "$state/nginx.conf" <<CONF
$user_line
daemon on;
worker_processes 1;
pid $state/nginx.pid;
error_log $state/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log $state/logs/access.log;
  client_body_temp_path $state/temp/body;
  proxy_temp_path $state/temp/proxy;
  fastcgi_temp_path $state/temp/fastcgi;
  uwsgi_temp_path $state/temp/uwsgi;
  scgi_temp_path $state/temp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $root;
    location / {
      if (-f $root/.slow) { set \$limit_rate 32k; }
    }
  }
}
CONF
    if "$nginx" -p "$state" -c "$state/nginx.conf" -e "$state/logs/error.log" 2>>"$state/logs/start.log"; then
      HRW_NGINX_PORT=$port
      export HRW_NGINX_PORT
      return 0
    fi
    # The port was taken between the probe and the start: try another, or wait for it.
    [ -n "$wanted" ] && sleep 0.5
  done
  echo "nginx did not start; see $state/logs" >&2
  return 1
}

hrw_nginx_stop() {
  local state=$1 pid
  [ -f "$state/nginx.pid" ] || return 0
  pid=$(cat "$state/nginx.pid" 2>/dev/null || true)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$state/nginx.pid"
}
