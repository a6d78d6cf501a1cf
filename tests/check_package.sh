#!/usr/bin/env bash
# Makes the Debian package from a build folder and checks what a Debian
# machine would get: the files, dependencies computed from the binary, a
# stripped program, and no lintian error or warning.
#   check_package.sh BUILD_DIR
set -euo pipefail
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps lintian appstreamcli; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/vantrel-speedtest_*.deb)

expect=(usr/bin/vantrel-speedtest usr/bin/vantrel-record
        usr/share/applications/org.vantrel.SpeedTest.desktop
        usr/share/metainfo/org.vantrel.SpeedTest.metainfo.xml
        usr/share/icons/hicolor/16x16/apps/org.vantrel.SpeedTest.png
        usr/share/icons/hicolor/32x32/apps/org.vantrel.SpeedTest.png
        usr/share/man/man1/vantrel-speedtest.1.gz
        usr/share/man/man1/vantrel-record.1.gz
        usr/share/vantrel-speedtest/vantrel-record-alerts.yml
        usr/share/doc/vantrel-speedtest/copyright
        usr/share/doc/vantrel-speedtest/changelog.gz)
files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||')
for f in "${expect[@]}"; do
  grep -qx "$f" <<<"$files" || { echo "FAIL: $f is not in the package"; exit 1; }
done
[ "$(grep -c '^usr/bin/.' <<<"$files")" -eq "$(grep -c '^usr/share/man/man1/.' <<<"$files")" ] ||
  { echo "FAIL: more programs than manual pages"; exit 1; }

depends=$(dpkg-deb -f "$deb" Depends)
# Debian 13 names its Qt libraries for the 64-bit time transition
# (libqt6core6t64, providing libqt6core6).
for lib in libc6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6dbus6; do
  grep -Eq "\b$lib(t64)? \(>= " <<<"$depends" || { echo "FAIL: Depends lacks $lib: $depends"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Recommends)" = rtkit ] || { echo "FAIL: the package does not recommend rtkit"; exit 1; }

dpkg-deb -x "$deb" "$out/root"
for program in vantrel-speedtest vantrel-record; do
  if readelf -S "$out/root/usr/bin/$program" | grep -q '\.symtab'; then
    echo "FAIL: $program is not stripped"; exit 1
  fi
done

status=0
lintian --fail-on none "$deb" >"$out/lintian.log" 2>&1 || status=$?
grep -v 'root privileges' "$out/lintian.log" || true
[ "$status" -eq 0 ] || { echo "FAIL: lintian did not run"; exit 1; }
# AppStream 1.0 (Debian 13) warns that the metainfo has no homepage; the
# project has none yet. lintian's tag gives no reason, so the package carries
# no override, which would hide every AppStream failure: the tree is checked
# again here with only the homepage excused.
tag=appstream-metadata-validation-failed
if grep '^[EW]: ' "$out/lintian.log" | grep -qv " $tag "; then
  echo "FAIL: lintian reports errors or warnings"; exit 1
fi
if grep -q " $tag " "$out/lintian.log" &&
   ! appstreamcli validate-tree --no-net --override=url-homepage-missing=info "$out/root"; then
  echo "FAIL: the package's AppStream metadata does not validate"; exit 1
fi
echo "PASS: $(basename "$deb"), Depends: $depends"
