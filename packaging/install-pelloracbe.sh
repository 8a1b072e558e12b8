#!/bin/sh
# Installs the CUPS backend and its spool folder.
#   packaging/install-pelloracbe.sh <built pelloracbe>
# DESTDIR, when set, is the root to install under.
#
# The backend is mode 0700 and owned by root: CUPS then runs it as root (a backend with
# group or other access runs as lp), the one user that may write the root-only spool
# folder and, with lp, whose print requests pellorad accepts.
set -eu

[ $# -eq 1 ] || { echo "usage: $0 <built pelloracbe>" >&2; exit 2; }
program=$1
here=$(cd "$(dirname "$0")" && pwd)
root=${DESTDIR:-}

backends=$root/usr/lib/cups/backend
[ -d "$backends" ] || install -d -o root -g root -m 0755 "$backends"
install -o root -g root -m 0700 "$program" "$backends/pelloracbe"

install -d -o root -g root -m 0700 "$root/var/spool/pellora"
install -D -o root -g root -m 0644 "$here/tmpfiles.d/pellora-spool.conf" \
  "$root/usr/lib/tmpfiles.d/pellora-spool.conf"
