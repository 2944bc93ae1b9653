#!/bin/sh
# The wine prefix of one run of the windows tests.
#   prefix.sh setup WINE DIR     makes a fresh prefix in DIR and keeps its
#                                wineserver up while the tests start wine
#   prefix.sh cleanup WINE DIR   ends that wineserver
set -eu
wine=$2
export WINEPREFIX=$3 WINEDEBUG=-all
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=wineserver
case $1 in
  setup)
    rm -rf "$WINEPREFIX"
    "$wine" wineboot --init >/dev/null 2>&1
    "$server" -w
    # A persistent server saves each test's wine start-up a server start;
    # it ends by itself a minute after the last test. It leaves the test's
    # output alone, so that the test can end.
    "$server" -p60 </dev/null >/dev/null 2>&1
    ;;
  cleanup)
    "$server" -k 2>/dev/null || true
    ;;
esac
