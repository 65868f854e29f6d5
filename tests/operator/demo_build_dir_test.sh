#!/usr/bin/env bash
# ./demo must leave an operator's build/ alone: it once configured build/
# back to localhost without a key, and the next package shipped a launcher
# for localhost. Here cmake is a stand-in that records how it was called
# and stops the demo at once; the demo's own tree must be the only one it
# names.
#
# usage: demo_build_dir_test.sh SOURCE_DIR
# Exit status 0 passed, 1 failed.
set -uo pipefail

source_dir=$1
work=$(mktemp -d /tmp/brimvale-demo-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin"
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/cmake-calls"
exit 3
EOF
chmod 755 "$work/bin/cmake"
# install-deps finds everything installed when the suite runs; apt is
# never reached from here.
(cd "$work" && PATH="$work/bin:$PATH" timeout 120 bash "$source_dir/demo" >"$work/demo.out" 2>&1)
status=$?

failures=0
if [ $status -eq 0 ]; then
  echo "FAIL: the demo went on without cmake"
  failures=1
fi
if [ ! -s "$work/cmake-calls" ]; then
  echo "FAIL: the demo never ran cmake (status $status):"
  tail -n 20 "$work/demo.out"
  exit 1
fi
while read -r call; do
  case " $call " in
  *" -B build "* | *" --build build "*)
    echo "FAIL: the demo runs cmake on build/: cmake $call"
    failures=1
    ;;
  esac
  case " $call " in
  *" -B build-demo "*)
    for setting in -DUPDATE_SERVER_HOST=localhost -DUPDATE_SIGNING_PUBLIC_KEY= -DUPDATE_SIGNING_PUBLIC_KEY_FILE=; do
      case " $call " in
      *" $setting "*) ;;
      *)
        echo "FAIL: the demo's tree is configured without $setting: cmake $call"
        failures=1
        ;;
      esac
    done
    ;;
  esac
done <"$work/cmake-calls"
grep -q -- "-B build-demo " "$work/cmake-calls" || {
  echo "FAIL: the demo did not configure a tree of its own:"
  cat "$work/cmake-calls"
  failures=1
}
[ $failures -eq 0 ] && echo "ok: the demo configures build-demo/ only"
[ $failures -eq 0 ]
