#!/usr/bin/env bash
# Builds the Debian package of an existing build tree into a temporary directory and checks its
# control fields and file list. Usage: check_deb.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "check_deb: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack failed"
}
shopt -s nullglob
debs=("$work"/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, found ${#debs[@]}"
deb=${debs[0]}
[ "$(basename "$deb")" = "qor-app_0.13.0_$(dpkg --print-architecture).deb" ] || fail "unexpected file name $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = "qor-app" ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "0.13.0" ] || fail "Version field"
description=$(dpkg-deb -f "$deb" Description)
[ "${description%%$'\n'*}" = "Application Qor : bastion d'accès SSH, VNC et RDP" ] || fail "Description field: $description"

files=$(dpkg -c "$deb" | awk '{print $6}')
expected=(
    ./usr/share/applications/fr.qor.app.desktop
    ./usr/share/metainfo/fr.qor.app.metainfo.xml
    ./usr/share/icons/hicolor/32x32/apps/fr.qor.app.png
    ./usr/share/icons/hicolor/128x128/apps/fr.qor.app.png
    ./usr/share/icons/hicolor/256x256/apps/fr.qor.app.png
    ./usr/bin/qor-app
)
# Computed from the program's shared libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libgnutls30; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
# The product speaks TLS through GnuTLS alone.
[[ "$depends" != *libssl3* ]] || fail "Depends names OpenSSL: $depends"
for f in "${expected[@]}"; do
    grep -qxF -- "$f" <<<"$files" || fail "missing $f in: $files"
done
! grep -q 'qor-demo-server' <<<"$files" || fail "the demo server must not be packaged"

# Each hicolor size directory must hold an icon of that size.
dpkg-deb -x "$deb" "$work/root"
for size in 32 128 256; do
    icon="$work/root/usr/share/icons/hicolor/${size}x${size}/apps/fr.qor.app.png"
    file -b "$icon" | grep -q "PNG image data, $size x $size, 8-bit/color RGBA" || fail "$icon: $(file -b "$icon")"
done
echo "check_deb: $(basename "$deb") holds the ${#expected[@]} expected files"
