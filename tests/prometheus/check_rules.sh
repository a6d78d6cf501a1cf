#!/bin/sh
# The shipped alerting rules: valid for Prometheus, and firing as
# alerts_test.yml expects, by Debian's promtool (package prometheus).
#   check_rules.sh SOURCE_DIR
set -eu
src=$1
if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool is not installed (Debian package prometheus)"
  exit 77
fi
promtool check rules "$src/packaging/vantrel-record-alerts.yml"
promtool test rules "$src/tests/prometheus/alerts_test.yml"
