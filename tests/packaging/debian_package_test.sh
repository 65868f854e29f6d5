#!/usr/bin/env bash
# The Debian packages as an operator builds them and a player gets them:
# builds both from a copy of this tree with dpkg-buildpackage (debhelper,
# Debian's build flags), checks them with lintian, hardening-check,
# appstreamcli and desktop-file-validate, unpacks both into a throw-away
# root and runs the programs from there (the launcher on a private Xvfb,
# in a temporary HOME).
#
# usage: debian_package_test.sh [SOURCE_DIR]
# Exit status 0 passed, 1 failed. BRIMVALE_JOBS sets the build's jobs (2).
set -uo pipefail

source=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
jobs=${BRIMVALE_JOBS:-2}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

for tool in dpkg-buildpackage dh lintian hardening-check appstreamcli desktop-file-validate Xvfb objdump gzip man; do
  command -v "$tool" >/dev/null || die "$tool is not installed (tools/install-deps installs it)"
done

work=$(mktemp -d /tmp/brimvale-debian-test.XXXXXX)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ------------------------------------------------------------ the build
# dpkg-buildpackage builds inside the tree and writes the packages beside
# it, so it gets a copy: the tree's own files, none of its build folders.
mkdir "$work/src"
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
     tar --null --ignore-failed-read -T - -cf - 2>/dev/null) | tar -xf - -C "$work/src"
else
  tar -C "$source" --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$work/src"
fi
[ -f "$work/src/debian/control" ] || die "no debian/control in the copy of $source"

echo "building the packages (dpkg-buildpackage -us -uc -b)..."
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  die "dpkg-buildpackage failed"
fi
grep 'dpkg-shlibdeps: warning' "$work/build.log" && fail "dpkg-shlibdeps warns about the programs' linking"

arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$work/src/debian/changelog" -S Version)
launcher_deb=$work/brimvale-launcher_${version}_${arch}.deb
tools_deb=$work/brimvale-release-tools_${version}_${arch}.deb
changes=$work/brimvale-launcher_${version}_${arch}.changes
for file in "$launcher_deb" "$tools_deb" "$changes"; do
  [ -f "$file" ] || die "dpkg-buildpackage made no $(basename "$file"): $(ls "$work")"
done

# ------------------------------------------------------------ Debian's checks
echo "lintian:"
# (Overrides, each with its reason, are in debian/*.lintian-overrides.)
lintian --fail-on error,warning --display-info "$changes" 2>&1 |
  grep -v '^running with root privileges is not recommended!$'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "lintian reports errors or warnings"

root=$work/root
for deb in "$launcher_deb" "$tools_deb"; do
  dpkg -x "$deb" "$root" || die "dpkg -x $(basename "$deb") failed"
  # Removal takes away exactly the files the package lists: nothing else
  # is made on installation, nothing kept as configuration.
  controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | sed 's,^\./,,' | grep -v '^$' | sort | tr '\n' ' ')
  [ "$controls" = "control md5sums " ] ||
    fail "$(basename "$deb") has control files beyond control and md5sums: $controls"
  outside=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '^\./usr/' | grep -v '^\./$')
  [ -z "$outside" ] || fail "$(basename "$deb") installs outside /usr: $outside"
done

programs=(usr/games/brimvale-launcher usr/bin/brimvale-publish usr/bin/brimvale-update)
# Debian 12's C start-up files carry no control-flow protection marks, so
# no program linked with them can; the other five features are checked.
hardening-check --nocfprotection "${programs[@]/#/$root/}" || fail "hardening-check finds a program unhardened"

echo "appstreamcli:"
metainfo=$root/usr/share/metainfo/org.brimvale.launcher.metainfo.xml
[ -f "$metainfo" ] || fail "no AppStream metainfo in usr/share/metainfo"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metainfo"
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli rejects the installed tree"
release=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n 1)
[ "$release" = "${version%-*}" ] || fail "the metainfo's newest release is '$release', the package's ${version%-*}"

# ------------------------------------------------------------ what each package holds
launcher_files=$(dpkg-deb -c "$launcher_deb" | awk '{ print $6 }')
tools_files=$(dpkg-deb -c "$tools_deb" | awk '{ print $6 }')
for file in ./usr/games/brimvale-launcher ./usr/share/applications/brimvale-launcher.desktop \
            ./usr/share/icons/hicolor/48x48/apps/brimvale-launcher.png \
            ./usr/share/metainfo/org.brimvale.launcher.metainfo.xml ./usr/share/man/man6/brimvale-launcher.6.gz \
            ./usr/share/doc/brimvale-launcher/copyright ./usr/share/doc/brimvale-launcher/changelog.Debian.gz; do
  grep -qxF "$file" <<<"$launcher_files" || fail "brimvale-launcher lacks $file"
done
for file in ./usr/bin/brimvale-publish ./usr/bin/brimvale-update ./usr/share/man/man1/brimvale-publish.1.gz \
            ./usr/share/man/man1/brimvale-update.1.gz ./usr/share/doc/brimvale-release-tools/copyright; do
  grep -qxF "$file" <<<"$tools_files" || fail "brimvale-release-tools lacks $file"
done
grep -E 'brimvale-(publish|update)' <<<"$launcher_files" && fail "the player's package holds operator tools"
grep -E 'brimvale-launcher($|\.6)' <<<"$tools_files" && fail "the operators' package holds the launcher"
[ "$(dpkg-deb -f "$launcher_deb" Section)" = games ] || fail "brimvale-launcher is not in section games"

# Every shared library a program loads must come from a package its own
# package depends on: that is what makes it run on a player's machine.
check_depends() { # deb program...
  local deb=$1 program library owners owner covered name alternative
  shift
  declare -A depended=()
  IFS=',|' read -ra alternatives <<<"$(dpkg-deb -f "$deb" Depends)"
  for alternative in "${alternatives[@]}"; do
    name=${alternative%%(*}
    name=${name// /}
    [ -n "$name" ] && depended[${name%%:*}]=1
  done
  for program in "$@"; do
    for library in $(objdump -p "$root/$program" | awk '$1 == "NEEDED" { print $2 }'); do
      owners=$(dpkg -S "*-linux-gnu/$library" 2>/dev/null | awk -F': ' '{ print $1 }' | tr ', ' '\n\n' |
               awk -F: -v arch="$arch" 'NF == 1 || $2 == arch || $2 == "all" { print $1 }' | sort -u)
      covered=
      for owner in $owners; do
        [ -n "${depended[$owner]:-}" ] && covered=$owner
      done
      [ -n "$covered" ] || fail "$program needs $library (from $(echo $owners)), which $(basename "$deb") does not depend on"
    done
  done
}
check_depends "$launcher_deb" usr/games/brimvale-launcher
check_depends "$tools_deb" usr/bin/brimvale-publish usr/bin/brimvale-update

# ------------------------------------------------------------ desktop entry, icon, manual pages
desktop=$root/usr/share/applications/brimvale-launcher.desktop
if [ -f "$desktop" ]; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
  exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop" | head -n 1)
  [ -x "$root/usr/games/$exec_program" ] || fail "the desktop entry runs '$exec_program', not the packaged launcher"
  grep -qx 'Name=Brimvale' "$desktop" || fail "the desktop entry is not named Brimvale"
  grep -qx 'Categories=Game;' "$desktop" || fail "the desktop entry is not in the Game category"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  [ -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "no 48x48 icon '$icon' in the hicolor theme"
fi
for page in man6/brimvale-launcher.6 man1/brimvale-publish.1 man1/brimvale-update.1; do
  installed=$root/usr/share/man/$page.gz
  [ -f "$installed" ] && ! gzip -dc "$installed" | cmp -s - "$source/packaging/${page#*/}" &&
    fail "usr/share/man/$page.gz is not packaging/${page#*/}"
done

# Each option a program's help names must have its own entry in the manual
# page: a tag line such as ".BR -b , --beta" or ".BI --sign-key  KEY.pem".
check_options_documented() { # program page help-text
  local page=$root/usr/share/man/$2.gz text short long
  [ -f "$page" ] || return
  text=$(gzip -dc "$page" | sed 's/\\-/-/g')
  while IFS='|' read -r short long; do
    if [ -n "$short" ] && ! grep -qE -- "^\.BR? $short( |\$)" <<<"$text"; then
      fail "$1's option $short has no entry in its manual page"
    elif [ -n "$short" ] && [ -n "$long" ] && ! grep -qF -- ".BR $short \", \" $long" <<<"$text"; then
      fail "$1's option $short is not documented as $short, $long"
    elif [ -z "$short" ] && ! grep -qE -- "^\.B[IR]? $long( |\$)" <<<"$text"; then
      fail "$1's option $long has no entry in its manual page"
    fi
  done < <(printf '%s\n' "$3" | sed -nE -e 's/^ +(-[a-z])(, (--[a-z-]+))?( .*)?$/\1|\3/p' \
                                        -e 's/^ +(--[a-z-]+)( .*)?$/|\1/p')
}

# ------------------------------------------------------------ running it
for tool in brimvale-publish brimvale-update; do
  help=$("$root/usr/bin/$tool" --help 2>&1)
  status=$?
  [ $status -eq 0 ] || fail "$tool --help exited with $status"
  case "$help" in "Usage: $tool "*) ;; *) fail "$tool --help printed: $help" ;; esac
  check_options_documented "$tool" "man1/$tool.1" "$help"
done

Xvfb -displayfd 3 -screen 0 1024x768x24 +extension GLX -nolisten tcp -noreset \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; die "Xvfb did not start"; }
display=:$(head -n 1 "$work/display")

launcher=$root/usr/games/brimvale-launcher
home=$work/home
log=$home/.Brimvale/vostel_launcher_log.txt
mkdir -p "$home"
# name | arguments | display | status | the log's last line
runs=(
  "help|-h|$display|0|"
  "unknown option|--Bogus|$display|1|Sorry, unknown command line option '--Bogus'.  Use '-h' for a list."
  "no X display|-h||1|"
)
for run in "${runs[@]}"; do
  IFS='|' read -r name arguments run_display expected_status last_line <<<"$run"
  rm -rf "$home/.Brimvale"
  # shellcheck disable=SC2086 # the arguments split into words
  (cd "$home" && exec env -i PATH=/usr/bin:/bin HOME="$home" ${run_display:+DISPLAY=$run_display} \
    GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory "$launcher" $arguments \
    >"$work/stdout" 2>"$work/stderr")
  status=$?
  if [ "$status" != "$expected_status" ]; then
    fail "$name: brimvale-launcher $arguments exited with $status, not $expected_status"
    tail -n 20 "$work/stderr" "$log" 2>/dev/null
    continue
  fi
  if [ -n "$last_line" ] && [ "$(tail -n 1 "$log" 2>/dev/null)" != "$last_line" ]; then
    fail "$name: the log does not end in \"$last_line\""
    tail -n 5 "$log" 2>/dev/null
  fi
  case $name in
  help)
    # The help is the last thing the launcher writes, to its log file.
    expected=$(printf '%s\n' "Syntax:" "$launcher [-h] [-b] [-u] [-v]" "" "Options are:" \
      "  -h   - this help screen" "  -b   - switch to beta test mode" "  -u   - switch out of beta test mode" \
      "  -v   - more verbose debug printing" "")
    actual=$(tail -n 9 "$log" 2>/dev/null)
    [ "$actual" = "$expected" ] || { fail "help: the log ends in"; printf '%s\n' "$actual"; }
    grep -q "Options are:" "$work/stdout" && fail "help: the help text went to the terminal"
    check_options_documented brimvale-launcher man6/brimvale-launcher.6 "$actual"
    ;;
  "no X display")
    grep -q "cannot open the X display" "$work/stderr" || fail "no X display: standard error holds: $(cat "$work/stderr")"
    ;;
  esac
done

if [ $failures -ne 0 ]; then
  echo "$failures check(s) of the Debian packages failed"
  exit 1
fi
echo "the Debian packages build, pass Debian's checks, install and run"
