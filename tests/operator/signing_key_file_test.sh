#!/usr/bin/env bash
# The release key given to configure as a PEM file: the private key and its
# public half give the key the tools print; anything else stops configure
# with its reason, and never yields an unsigned launcher in silence.
#
# usage: signing_key_file_test.sh SOURCE_DIR CMAKE
# Exit status 0 passed, 1 failed, 77 skipped (no openssl program).
set -uo pipefail

source_dir=$1
cmake=$2
command -v openssl >/dev/null || { echo "SKIP: no openssl program (Debian package openssl)"; exit 77; }

work=$(mktemp -d /tmp/brimvale-key-file-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# CMake wraps its messages: whether file says text, lines joined.
says() {
  tr '\n' ' ' <"$1" | sed 's/  */ /g' | grep -qF -- "$2"
}

keys=$source_dir/tests/e2e/keys
expected=$(head -n 1 "$keys/test_release_key.pub")
openssl pkey -in "$keys/test_release_key.pem" -pubout -out "$work/public.pem" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ec.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -aes256 -pass pass:secret -out "$work/encrypted.pem" 2>/dev/null
printf 'not a key\n' >"$work/text.pem"
mkdir "$work/folder.pem"

# name | file | expected key, or "!" and a piece of the error
rows=(
  "private key|$keys/test_release_key.pem|$expected"
  "public key|$work/public.pem|$expected"
  "missing file|$work/absent.pem|!is not a file"
  "a folder|$work/folder.pem|!is not a file"
  "not a key|$work/text.pem|!is no unencrypted PEM key that openssl can read (Could not read key"
  "another kind of key|$work/ec.pem|!holds a key, but not an Ed25519 key"
  "encrypted key, no prompt|$work/encrypted.pem|!is no unencrypted PEM key"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name file want <<<"$row"
  out=$(timeout 20 "$cmake" -DKEY_FILE="$file" -P "$source_dir/cmake/signing_key_file.cmake" </dev/null 2>"$work/err")
  status=$?
  if [ "${want:0:1}" = "!" ]; then
    if [ $status -eq 0 ] || ! says "$work/err" "${want:1}"; then
      fail "$name: expected an error with '${want:1}', got status $status, output '$out':"
      cat "$work/err"
    fi
  elif [ $status -ne 0 ] || [ "$out" != "$want" ]; then
    fail "$name: expected $want, got status $status, output '$out':"
    cat "$work/err"
  fi
done

# Whole configures: the key reaches the programs' generated source; a bad
# file, or a file and a hex key that disagree, stop configure.
configure() {
  rm -rf "$work/tree"
  "$cmake" -S "$source_dir" -B "$work/tree" -DBRIMVALE_TESTS=OFF "$@" >"$work/configure.out" 2>&1
}
if ! configure -DUPDATE_SIGNING_PUBLIC_KEY_FILE="$work/public.pem"; then
  fail "configure with the public key file failed:"
  tail -n 20 "$work/configure.out"
elif ! grep -q "Update signing: lists must be signed by $expected" "$work/configure.out" ||
  ! grep -q "\"$expected\"" "$work/tree/generated/signing_key_configured.cpp"; then
  fail "configure with the public key file did not compile in $expected:"
  grep -i signing "$work/configure.out"
fi
if configure -DUPDATE_SIGNING_PUBLIC_KEY_FILE="$work/text.pem"; then
  fail "configure with a file that holds no key succeeded"
elif ! says "$work/configure.out" "is no unencrypted PEM key"; then
  fail "configure with a file that holds no key failed without saying why:"
  tail -n 20 "$work/configure.out"
fi
other=$(printf '%064d' 0)
if configure -DUPDATE_SIGNING_PUBLIC_KEY_FILE="$work/public.pem" -DUPDATE_SIGNING_PUBLIC_KEY="$other"; then
  fail "configure with a key file and another hex key succeeded"
elif ! says "$work/configure.out" "differ; give one of them"; then
  fail "configure with two different keys failed without saying why:"
  tail -n 20 "$work/configure.out"
fi

if [ $failures -eq 0 ]; then
  echo "ok: every key file row and configure behaved"
fi
[ $failures -eq 0 ]
