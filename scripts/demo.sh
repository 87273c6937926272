#!/usr/bin/env bash
# The chassis demo: starts a simulated chassis with the daemon on every card and shows the cards.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/src/daemon/slotwarden ]; then
  echo "demo: the daemon is not built yet, so there is no chassis to show."
  echo "demo: what exists runs under 'make test'."
  exit 0
fi
