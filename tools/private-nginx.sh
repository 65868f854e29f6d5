# Serving a folder with nginx on 127.0.0.1:80 inside a private network
# namespace, where nothing else listens and nothing reaches beyond
# loopback: ./demo and bench/whole_process use it. Source it (bash), then:
#
#   private_network_run COMMAND...   runs COMMAND in a new network namespace:
#                                    unshare -n as root, otherwise with a
#                                    user namespace (unshare -r -n)
#   private_network_up               inside: brings lo up
#   nginx_serve DIR ROOT LOG [CONF]  inside: nginx in the foreground of a
#                                    background job, its configuration,
#                                    pid, logs and temporary files in DIR,
#                                    serving ROOT as localhost; LOG is the
#                                    access log's path or "off"; CONF, if
#                                    given, goes into the server block.
#                                    Returns once port 80 answers (sets
#                                    nginx_pid), or 1 with nginx's own
#                                    words on standard error
#   nginx_stop                       stops it again

private_network_run() {
  local options=(-n)
  [ "$(id -u)" -eq 0 ] || options=(-r -n)
  unshare "${options[@]}" -- "$@"
}

private_network_up() {
  ip link set lo up
}

nginx_pid=

nginx_serve() {
  local dir=$1 root=$2 log=$3 conf=${4:-}
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
user $(id -un) $(id -gn);
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    access_log $log;
    client_body_temp_path $dir/client_body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    sendfile on;
    server {
        listen 127.0.0.1:80;
        server_name localhost;
        root $root;
$conf
    }
}
EOF
  nginx -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" >"$dir/nginx.out" 2>&1 &
  nginx_pid=$!
  local tries=0
  until (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 150 ] || ! kill -0 "$nginx_pid" 2>/dev/null; then
      cat "$dir/nginx.out" "$dir/error.log" >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.1
  done
}

nginx_stop() {
  [ -n "$nginx_pid" ] || return 0
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}
