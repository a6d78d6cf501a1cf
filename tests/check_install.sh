#!/usr/bin/env bash
# Installs the build into a scratch prefix and validates what a desktop reads,
# and that the README's two ways of reading the built-in address print it.
#   check_install.sh BUILD_DIR ADDRESS
set -euo pipefail
build=$1
address=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
for tool in desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
cmake --install "$build" --prefix "$prefix" >/dev/null
expect=(bin/vantrel-speedtest bin/vantrel-record
        share/applications/org.vantrel.SpeedTest.desktop
        share/metainfo/org.vantrel.SpeedTest.metainfo.xml
        share/icons/hicolor/16x16/apps/org.vantrel.SpeedTest.png
        share/icons/hicolor/32x32/apps/org.vantrel.SpeedTest.png
        share/vantrel-speedtest/vantrel-record-alerts.yml)
for f in "${expect[@]}"; do
  [ -e "$prefix/$f" ] || { echo "FAIL: $f was not installed"; exit 1; }
done
[ -x "$prefix/bin/vantrel-speedtest" ] || { echo "FAIL: the program is not executable"; exit 1; }
desktop-file-validate "$prefix/share/applications/org.vantrel.SpeedTest.desktop"
# AppStream 1.0 warns that the metainfo has no homepage. The project has none
# yet, and a made-up address would send users nowhere: that one tag, and
# nothing else, counts as information. AppStream 0.16 knows no such tag.
meta=$prefix/share/metainfo/org.vantrel.SpeedTest.metainfo.xml
if ! appstreamcli validate --no-net --override=url-homepage-missing=info "$meta" >"$prefix/err" 2>&1; then
  grep -q "tag 'url-homepage-missing' is not recognized" "$prefix/err" || { cat "$prefix/err"; exit 1; }
  appstreamcli validate --no-net "$meta"
fi
# The icons are the sizes their folders claim.
for size in 16 32; do
  header=$(od -An -tu1 -j16 -N8 "$prefix/share/icons/hicolor/${size}x${size}/apps/org.vantrel.SpeedTest.png" | tr -s ' ')
  [ "$header" = " 0 0 0 $size 0 0 0 $size" ] || { echo "FAIL: ${size}px icon is not ${size}x${size}"; exit 1; }
done
# The address, as the README reads it: the menu entry's comment, and the
# program's own text.
said=$(grep ^Comment= "$prefix/share/applications/org.vantrel.SpeedTest.desktop")
[ "$said" = "Comment=Measures how fast the counter instrument at $address completes its cycle" ] ||
  { echo "FAIL: the menu entry says '$said', not the address $address"; exit 1; }
said=$(strings -el "$prefix/bin/vantrel-speedtest" | grep -oE '([0-9]{1,3}\.){3}[0-9]{1,3}')
[ "$said" = "$address" ] || { echo "FAIL: strings finds '$said', not the address $address"; exit 1; }
echo "PASS: install layout validated"
