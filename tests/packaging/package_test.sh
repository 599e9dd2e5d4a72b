#!/usr/bin/env bash
# Builds the Debian packages, installs the agent's on this machine with dpkg,
# checks its files, modes, unit, manual pages and bash completions, removes
# and purges it, and checks that the agent's state survives both. It never
# starts the agent, and puts back what it changed. Exit status 77 means skipped.
#   tests/packaging/package_test.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:?usage: package_test.sh BUILD_DIR}")

package=ondrel-server-agent
state_dir=/var/lib/ondrel-cluster
state_file=$state_dir/server-agent.json
env_file=/etc/default/$package
unit_file=/lib/systemd/system/$package.service
man_page=/usr/share/man/man8/$package.8.gz
agentctl_man_page=/usr/share/man/man8/ondrel-agentctl.8.gz
completions=/usr/share/bash-completion/completions

skip() { echo "SKIPPED: $*"; exit 77; }
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
not() { ! "$@"; }
mode_of() { stat -c '%a %U:%G' "$1"; }
same_sum() { [ "$(sha256sum "$1")" = "$2" ]; }
mentions() { grep -q -- "$1" "$2"; }

command -v dpkg >/dev/null || skip "dpkg is missing: this is not a Debian system"
[ "$(id -u)" -eq 0 ] || skip "installing a package with dpkg -i needs root"
if dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -qv 'not-installed'; then
  skip "$package is already on this machine (installed or its settings kept); the test leaves it alone"
fi
[ ! -e "$env_file" ] || skip "$env_file exists and belongs to no package; the test leaves it alone"
[ ! -e "$state_file" ] || skip "$state_file exists: this machine holds a real agent state"

bash "$root/packaging/install-tools"

work=$(mktemp -d)
installed=no
created_state_dir=no
[ -d "$state_dir" ] || created_state_dir=yes
state_dir_mode_before=$( [ -d "$state_dir" ] && mode_of "$state_dir" || true)
cleanup() {
  if [ "$installed" = yes ]; then dpkg_locked --purge "$package" >/dev/null 2>&1 || true; fi
  rm -f "$state_file"
  if [ "$created_state_dir" = yes ]; then rmdir "$state_dir" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg with its arguments, waiting while another dpkg or apt holds the lock.
dpkg_locked() {
  local attempt
  for attempt in $(seq 1 60); do
    if dpkg "$@" 2>"$work/dpkg.err"; then return 0; fi
    grep -q 'lock' "$work/dpkg.err" || { cat "$work/dpkg.err" >&2; return 1; }
    sleep 5
  done
  cat "$work/dpkg.err" >&2
  return 1
}

# The agent runs from this very file only if something started it.
agent_running() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "/usr/bin/$package" ] && return 0
  done
  return 1
}

echo "== building the packages"
bash "$root/packaging/build-deb" "$build" "$work/out" >"$work/debs" 2>"$work/build.log" ||
  { cat "$work/build.log"; exit 1; }
deb=$(grep "/${package}_" "$work/debs")
manager_deb=$(grep "/ondrel-dev-manager_" "$work/debs")
version=$("$build/$package" --version)
arch=$(dpkg --print-architecture)

check "package file is named ${package}_<version>_<arch>.deb" test "$(basename "$deb")" = "${package}_${version}_${arch}.deb"
check "package version is the agent's --version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
check "dev Manager is a package of its own" test "$(dpkg-deb -f "$manager_deb" Package)" = ondrel-dev-manager
dpkg-deb -c "$deb" >"$work/contents"
check "agent package holds no dev Manager" not mentions ondrel-dev-manager "$work/contents"

echo "== lintian"
lint_status=0
# Overridden tags shown too: an override must not hide a missing page.
lintian --fail-on error --show-overrides "$deb" "$manager_deb" >"$work/lintian" 2>&1 || lint_status=$?
cat "$work/lintian"
check "lintian finds no error" test "$lint_status" -eq 0
check "lintian finds a manual page for every program of $package" not mentions "$package: no-manual-page" "$work/lintian"

echo "== dpkg -i"
dpkg_locked -i "$deb" >/dev/null
installed=yes
check "program in /usr/bin, 0755 root" test "$(mode_of /usr/bin/$package)" = "755 root:root"
check "installed program prints the package version" test "$(/usr/bin/$package --version)" = "$version"
check "ondrel-agentctl beside it, 0755 root" test "$(mode_of /usr/bin/ondrel-agentctl)" = "755 root:root"
check "settings file, 0600 root" test "$(mode_of "$env_file")" = "600 root:root"
dpkg-query -W -f='${Conffiles}\n' "$package" >"$work/conffiles"
check "settings file is a conffile" mentions " $env_file " "$work/conffiles"
check "unit file, 0644 root" test "$(mode_of "$unit_file")" = "644 root:root"
for page in "$man_page" "$agentctl_man_page" "$completions/$package" "$completions/ondrel-agentctl"; do
  check "$page, 0644 root" test "$(mode_of "$page")" = "644 root:root"
done
if [ "$created_state_dir" = yes ]; then
  check "state directory created 0700 root" test "$(mode_of "$state_dir")" = "700 root:root"
else
  check "existing state directory keeps its mode" test "$(mode_of "$state_dir")" = "$state_dir_mode_before"
fi

for line in Restart=always After=network-online.target Wants=network-online.target \
  "EnvironmentFile=-$env_file" "ExecStart=/usr/bin/$package \$ONDREL_SERVER_AGENT_ARGS"; do
  check "unit has $line" grep -qxF "$line" "$unit_file"
done
check "unit holds no secret" not grep -Eiq 'token|key|password' "$unit_file"
check "systemd-analyze verify passes" systemd-analyze verify "$unit_file"
check "the agent was not started" not agent_running

for page in "$man_page" "$agentctl_man_page"; do
  text="$work/$(basename "$page" .8.gz).txt"
  MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$text" 2>"$work/man.err" || true
  check "man -l renders $page" test -s "$text"
  check "groff has no warning about $page" not test -s "$work/man.err"
  cat "$work/man.err"
done
for command in status doctor; do
  check "ondrel-agentctl(8) shows the command $command" grep -qE "^ +ondrel-agentctl $command( |\$)" "$work/ondrel-agentctl.txt"
done
# Every flag of -h, in the rendered page.
"/usr/bin/$package" -h 2>&1 | sed -n 's/^  -\([a-z][a-z-]*\).*/\1/p' >"$work/flags"
check "-h lists the flags" test -s "$work/flags"
while read -r flag; do
  check "manual page describes --$flag" grep -qE -- "^ +--$flag( |\$)" "$work/$package.txt"
done <"$work/flags"

# completes PROGRAM WORD...: what bash, with bash-completion loading the
# program's completion on demand, offers for the last word.
completes() {
  bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    __load_completion "$1" || exit 1
    spec=$(complete -p "$1") || exit 1
    function=${spec#*-F }; function=${function%% *}
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$@"
}
check "bash completes ondrel-server-agent's flags" test "$(completes "$package" --status-f)" = --status-file
check "bash completes ondrel-agentctl's commands" test "$(completes ondrel-agentctl st)" = status
check "bash completes ondrel-agentctl status --json" test "$(completes ondrel-agentctl status --js)" = --json

echo "== dpkg -r with a state file in place"
printf '{\n  "device_identity": "odi-package-test"\n}' >"$state_file"
chmod 0600 "$state_file"
state_sum=$(sha256sum "$state_file")
/usr/bin/ondrel-agentctl status --json >"$work/agentctl.json" || true
check "ondrel-agentctl status reads the packaged settings' state file" \
  mentions '"device_identity": "odi-package-test"' "$work/agentctl.json"
dpkg_locked -r "$package" >/dev/null
check "program removed" test ! -e /usr/bin/$package
check "ondrel-agentctl removed" test ! -e /usr/bin/ondrel-agentctl
check "manual pages removed" test ! -e "$man_page" -a ! -e "$agentctl_man_page"
check "bash completions removed" test ! -e "$completions/$package" -a ! -e "$completions/ondrel-agentctl"
check "state file kept by remove" same_sum "$state_file" "$state_sum"
check "settings file kept by remove" test -e "$env_file"

echo "== dpkg -P"
dpkg_locked -P "$package" >/dev/null
installed=no
check "state file kept by purge" same_sum "$state_file" "$state_sum"
check "settings file removed by purge" test ! -e "$env_file"
find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked \
  -name "*$package*" 2>/dev/null >"$work/leftovers" || true
check "no unit mask or enablement left" not test -s "$work/leftovers"

if [ "$created_state_dir" = yes ]; then
  echo "== purge of an empty state directory"
  rm -f "$state_file"
  dpkg_locked -i "$deb" >/dev/null
  installed=yes
  dpkg_locked -P "$package" >/dev/null
  installed=no
  check "purge removes the empty state directory it created" test ! -e "$state_dir"
fi

echo "== $failures failure(s)"
[ "$failures" -eq 0 ]
