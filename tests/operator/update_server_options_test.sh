#!/usr/bin/env bash
# The update server's build options: several hosts, TLS and a CA file reach
# the launcher's generated source as given, and a host with a scheme or a
# port, a CA without TLS or a CA file without a certificate stop configure
# with the reason, never building a launcher for another server in silence.
#
# usage: update_server_options_test.sh SOURCE_DIR CMAKE
# Exit status 0 passed, 1 failed, 77 skipped (no openssl program).
set -uo pipefail

source_dir=$1
cmake=$2
command -v openssl >/dev/null || { echo "SKIP: no openssl program (Debian package openssl)"; exit 77; }

work=$(mktemp -d /tmp/brimvale-server-options-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
says() {
  tr '\n' ' ' <"$1" | sed 's/  */ /g' | grep -qF -- "$2"
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -days 2 -subj "/CN=Options Test CA" 2>/dev/null
configure() {
  rm -rf "$work/tree"
  "$cmake" -S "$source_dir" -B "$work/tree" -DBRIMVALE_TESTS=OFF "$@" >"$work/configure.out" 2>&1
}
source=$work/tree/generated/update_server_configured.cpp

if ! configure "-DUPDATE_SERVER_HOST=a.example.com, 127.0.0.2" -DUPDATE_SERVER_TLS=ON \
  -DUPDATE_SERVER_CA_FILE="$work/ca.pem"; then
  fail "configure for two hosts over HTTPS failed:"
  tail -n 20 "$work/configure.out"
else
  says "$work/configure.out" "Update server: a.example.com, 127.0.0.2, HTTPS on port 443, trusting the system's trust store and $work/ca.pem" ||
    fail "configure did not say what it built for: $(grep 'Update server' "$work/configure.out")"
  grep -qF 'update_server_host_list = "a.example.com, 127.0.0.2";' "$source" || fail "the hosts are not compiled in"
  grep -qF 'update_server_use_tls = 1;' "$source" || fail "TLS is not compiled in"
  # The PEM text, line by line, as the file holds it.
  while read -r line; do
    grep -qF "\"$line\\n\"" "$source" || { fail "the CA is not compiled in whole: $line"; break; }
  done <"$work/ca.pem"
fi
if ! configure -DUPDATE_SERVER_HOST=localhost -DUPDATE_SERVER_TLS=OFF -DUPDATE_SERVER_CA_FILE=; then
  fail "configure for plain HTTP failed:"
  tail -n 20 "$work/configure.out"
elif ! grep -qF 'update_server_use_tls = 0;' "$source" || ! grep -qF 'update_server_trusted_pem = "";' "$source"; then
  fail "plain HTTP is not what was compiled in"
fi

# name | options | a piece of the error
rows=(
  "a scheme|-DUPDATE_SERVER_HOST=http://updates.example.com|is not a host name or IPv4 address"
  "a port|-DUPDATE_SERVER_HOST=updates.example.com:8080|is not a host name or IPv4 address"
  "no host|-DUPDATE_SERVER_HOST=,,|UPDATE_SERVER_HOST names no host."
  "a CA without TLS|-DUPDATE_SERVER_CA_FILE=$work/ca.pem|UPDATE_SERVER_CA_FILE is set but UPDATE_SERVER_TLS is OFF"
  "a key for a CA|-DUPDATE_SERVER_TLS=ON -DUPDATE_SERVER_CA_FILE=$work/ca.key|holds no PEM certificate"
  "a missing CA|-DUPDATE_SERVER_TLS=ON -DUPDATE_SERVER_CA_FILE=$work/absent.pem|is not a file"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name options want <<<"$row"
  read -r -a arguments <<<"$options"
  if configure -DUPDATE_SERVER_TLS=OFF -DUPDATE_SERVER_CA_FILE= -DUPDATE_SERVER_HOST=localhost "${arguments[@]}"; then
    fail "$name: configure did not stop"
  elif ! says "$work/configure.out" "$want"; then
    fail "$name: expected '$want':"
    tail -n 20 "$work/configure.out"
  fi
done

[ $failures -eq 0 ] && echo "ok: update server options"
exit $((failures > 0))
