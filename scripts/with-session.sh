#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked keyring, so
# tests of the credential store talk to a real Secret Service.
# Usage: scripts/with-session.sh CMD...
set -euo pipefail
if [ -z "${VELQOR_IN_SESSION:-}" ]; then
  export VELQOR_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi
keyring_home=$(mktemp -d)
# The daemon keeps its files under HOME; give it a private one.
eval "$(echo -n 'velqor-test-keyring' | HOME="$keyring_home" gnome-keyring-daemon --daemonize --unlock --components=secrets 2>/dev/null | sed 's/^/export /')" || true
"$@"
