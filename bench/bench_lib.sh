# Helpers shared by the shell benchmarks (sourced): free loopback ports, waiting for a server,
# the body of GET /health, and wrk's latency figures in milliseconds.

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

await_port() {
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nothing answers on port $1" >&2
    return 1
}

# The body of GET /health, read with a plain HTTP/1.0 exchange.
fetch_body() {
    exec 3<>"/dev/tcp/127.0.0.1/$1"
    printf 'GET /health HTTP/1.0\r\n\r\n' >&3
    sed '1,/^\r$/d' <&3
    exec 3<&-
}

# wrk's latency figure (e.g. 812.00us, 1.23ms, 2.01s) in milliseconds.
to_ms() {
    awk -v v="$1" 'BEGIN {
        if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
        else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.3f", v * 60000 }
        else { sub(/s$/, "", v); printf "%.3f", v * 1000 } }'
}

# Installs the named tools (each a command of the Debian package of its name, e.g. wrk nginx)
# with apt-get when any is missing (as root); stops the script otherwise.
need_tools() {
    local tool missing=()
    for tool in "$@"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
    ((${#missing[@]})) || return 0
    if [[ "$(id -u)" == 0 ]]; then
        apt-get update && apt-get install -y --no-install-recommends "$@"
    else
        echo "$* needed: apt-get install $*" >&2
        exit 1
    fi
}

# A work folder below /tmp in $work that nginx's worker (not root) can read; when the script
# ends, every process it recorded in the array `pids` is stopped and the folder removed.
start_workdir() {
    work="$(mktemp -d "/tmp/$1-XXXXXX")"
    chmod 755 "$work"
    pids=()
    trap stop_workdir EXIT
}

stop_workdir() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}

# Starts the daemon ($binary, filesystem storage under $work, further options as arguments) on a
# free port: its port in $port, its pid in $daemon_pid (recorded for stop_workdir). With
# $daemon_config (a JSON object of configuration keys, e.g. {"vector_enabled": true}) set, the
# same settings and those keys go to $work/config.json, given as --config.
start_daemon() {
    port="$(free_port)"
    mkdir -p "$work/storage"
    local settings=(-b 127.0.0.1 -p "$port" --storage-path "$work/storage" --data-dir "$work")
    if [[ -n "${daemon_config:-}" ]]; then
        # --config replaces every option before it, so the file holds them all.
        python3 -c 'import json, sys
config = {"bind_address": "127.0.0.1", "port": int(sys.argv[1]), "storage_enabled": True,
          "storage_path": sys.argv[2] + "/storage", "data_dir": sys.argv[2]}
config.update(json.loads(sys.argv[3]))
json.dump(config, open(sys.argv[2] + "/config.json", "w"))' "$port" "$work" "$daemon_config"
        settings=(--config "$work/config.json")
    fi
    "$binary" "${settings[@]}" "$@" >"$work/daemon.out" 2>&1 &
    daemon_pid=$!
    pids+=("$daemon_pid")
    await_port "$port"
}

# Starts nginx, the peer of the benchmarks, with one worker taking WORKER_CONNECTIONS (default
# 4096) on $nginx_port; the body of its http block comes on standard input. Its pid in $nginx_pid
# (also recorded in `pids` for stop_workdir).
start_nginx() {
    local connections="${1:-4096}"
    mkdir -p "$work/nginx/logs"
    {
        cat <<CONF
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections $connections; }
http {
    access_log off;
CONF
        cat
        echo "}"
    } >"$work/nginx/nginx.conf"
    nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
    nginx_pid=$!
    pids+=("$nginx_pid")
    await_port "$nginx_port"
}

# Starts nginx as the peer of the upload benchmarks on a free port: a WebDAV PUT location /up/
# (request bodies kept in files) and the daemon's /health body (from $port) as the static file
# /health. Extra directives of its http block come as arguments.
start_upload_nginx() {
    nginx_port="$(free_port)"
    mkdir -p "$work/nginx/html/up" "$work/nginx/body"
    fetch_body "$port" >"$work/nginx/html/health"
    chmod -R a+rwX "$work/nginx"
    start_nginx < <(upload_nginx_http "$@")
}

# The http block of start_upload_nginx, extra directives as arguments.
upload_nginx_http() {
    cat <<CONF
    keepalive_timeout 0;
    client_max_body_size 2g;
    client_body_temp_path $work/nginx/body;
CONF
    local directive
    for directive in "$@"; do echo "    $directive"; done
    cat <<CONF
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/nginx/html;
        default_type application/json;
        location /up/ { dav_methods PUT; }
    }
CONF
}

# Starts a private PostgreSQL 15 server (Debian's, run as the user postgres when we are root) in
# $work/pg on a free loopback port, $pg_port, trusting the role bench on 127.0.0.1; stopped with
# the work folder.
start_private_postgresql() {
    local pg_bin=/usr/lib/postgresql/15/bin
    pg_port="$(free_port)"
    mkdir -p "$work/pg"
    [[ "$(id -u)" == 0 ]] && chown postgres "$work/pg"
    as_postgres "$pg_bin/initdb" -D "$work/pg/data" -U bench --auth=trust --no-sync >/dev/null
    as_postgres "$pg_bin/postgres" -D "$work/pg/data" -p "$pg_port" -k "$work/pg" \
        -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=50 \
        >"$work/pg/server.log" 2>&1 &
    pids+=("$!")
    await_port "$pg_port"
    for _ in $(seq 100); do
        run_psql 'SELECT 1' >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "PostgreSQL did not start: $(cat "$work/pg/server.log")" >&2
    return 1
}

# Runs a command as the user postgres when we are root, else as ourselves.
as_postgres() {
    if [[ "$(id -u)" == 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Runs SQL text on the private server's database postgres as bench; stops on the first error.
run_psql() {
    as_postgres /usr/lib/postgresql/15/bin/psql -h "$work/pg" -p "$pg_port" -U bench \
        -d postgres -q -v ON_ERROR_STOP=1 -c "$1" >/dev/null
}

# The table both query benchmarks read, the same on SQLite and PostgreSQL: items of 1,000 rows of
# three columns.
items_sql="CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER);
INSERT INTO items (id, name, qty) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c
WHERE i < 1000) SELECT i, 'item' || i, i % 17 FROM c;"

# Makes the SQLite file $1 holding the table items.
make_sqlite_items() {
    python3 -c 'import sqlite3, sys; sqlite3.connect(sys.argv[1]).executescript(sys.argv[2])' \
        "$1" "$items_sql"
}
