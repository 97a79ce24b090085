#!/usr/bin/env bash
# Builds the Debian package from a copy of the source as a Debian developer would (debhelper,
# dpkg-buildpackage), has lintian check the source and both binary packages, then checks the
# control fields, the file list and the debug symbols.
# Usage: check_deb.sh SOURCE_DIR WORK_DIR VERSION
# WORK_DIR is emptied first; the packages, the build log and lintian's report stay there.
set -euo pipefail
src=$1
work=$2
version=$3
arch=$(dpkg --print-architecture)

fail() { echo "check_deb: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/qor-app"
# The source as a clone has it: build trees and what .gitignore names stay out.
tar -C "$src" --exclude-vcs --exclude='./build*' --exclude=./out --exclude='./obj-*' \
    --exclude=.cache --exclude=node_modules --exclude=compile_commands.json --exclude='*.swp' \
    -cf - . | tar -C "$work/qor-app" -xf -

# The build's own options only: a developer's DEB_BUILD_OPTIONS (nostrip, nocheck...) would
# change what is checked.
(cd "$work/qor-app" && env -u DEB_BUILD_OPTIONS -u DEB_BUILD_PROFILES dpkg-buildpackage -us -uc -jauto) \
    >"$work/build.log" 2>&1 || {
    tail -n 60 "$work/build.log" >&2
    fail "dpkg-buildpackage failed (log: $work/build.log)"
}
rm -rf "$work/qor-app"

deb=$work/qor-app_${version}_${arch}.deb
dbgsym=$work/qor-app-dbgsym_${version}_${arch}.deb
changes=$work/qor-app_${version}_${arch}.changes
# The file names carry the package's name and debian/changelog's version, which must be the
# project's.
for f in "$deb" "$dbgsym" "$changes"; do
    [ -f "$f" ] || fail "no $(basename "$f") (is $version the version in debian/changelog?):" $(ls "$work")
done

# Errors and warnings fail; informational tags are shown. An override must be in
# debian/qor-app.lintian-overrides with its reason, and shows here as O:.
lintian --fail-on error,warning --display-info --show-overrides --tag-display-limit 0 "$changes" \
    >"$work/lintian.txt" 2>&1 || {
    cat "$work/lintian.txt" >&2
    fail "lintian found errors or warnings"
}
grep -v '^running with root privileges' "$work/lintian.txt" || true

description=$(dpkg-deb -f "$deb" Description)
[ "${description%%$'\n'*}" = "Application Qor : bastion d'accès SSH, VNC et RDP" ] || fail "Description field: $description"

# Computed from the program's shared libraries.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libgnutls30; do
    [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
# The plugins with which the engine plays the bastion's recordings.
for plugins in gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav; do
    [[ "$depends" == *"$plugins"* ]] || fail "Depends lacks $plugins: $depends"
done
# The product speaks TLS through GnuTLS alone.
[[ "$depends" != *libssl* ]] || fail "Depends names OpenSSL: $depends"

files=$(dpkg -c "$deb" | awk '{print $6}')
expected=(
    ./usr/bin/qor-app
    ./usr/lib/qor-app/libqor-page-requests.so
    ./usr/share/man/man1/qor-app.1.gz
    ./usr/share/doc/qor-app/copyright
    ./usr/share/doc/qor-app/changelog.gz
    ./usr/share/applications/fr.qor.app.desktop
    ./usr/share/metainfo/fr.qor.app.metainfo.xml
    ./usr/share/icons/hicolor/32x32/apps/fr.qor.app.png
    ./usr/share/icons/hicolor/128x128/apps/fr.qor.app.png
    ./usr/share/icons/hicolor/256x256/apps/fr.qor.app.png
    ./usr/share/icons/hicolor/scalable/apps/fr.qor.app.svg
)
for f in "${expected[@]}"; do
    grep -qxF -- "$f" <<<"$files" || fail "missing $f in: $files"
done
! grep -q 'qor-demo-server' <<<"$files" || fail "the demo server must not be packaged"

# Each hicolor size directory must hold an icon of that size.
dpkg-deb -x "$deb" "$work/root"
for size in 32 128 256; do
    icon="$work/root/usr/share/icons/hicolor/${size}x${size}/apps/fr.qor.app.png"
    kind=$(file -b "$icon")
    [[ "$kind" == "PNG image data, $size x $size, 8-bit/color RGBA"* ]] || fail "$icon: $kind"
done

# The program ships stripped; its symbols are in the -dbgsym package, under its build id.
# (readelf complains of the debug file's missing interpreter: its status says nothing here.)
sections() { readelf -S --wide "$1" 2>/dev/null || true; }
program=$work/root/usr/bin/qor-app
! grep -qE ' \.(symtab|debug_info) ' <<<"$(sections "$program")" || fail "qor-app is not stripped"
extension=$work/root/usr/lib/qor-app/libqor-page-requests.so
! grep -qE ' \.(symtab|debug_info) ' <<<"$(sections "$extension")" || fail "$extension is not stripped"
build_id=$(readelf -n "$program" | awk '/Build ID:/ {print $3}')
[ -n "$build_id" ] || fail "qor-app has no build id"
debug_file=./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
grep -qxF -- "$debug_file" <<<"$(dpkg -c "$dbgsym" | awk '{print $6}')" || fail "qor-app-dbgsym lacks $debug_file"
dpkg-deb -x "$dbgsym" "$work/dbgsym"
grep -q ' \.debug_info ' <<<"$(sections "$work/dbgsym/$debug_file")" || fail "$debug_file has no debug information"

echo "check_deb: $(basename "$deb") holds the ${#expected[@]} expected files," \
    "its symbols are in $(basename "$dbgsym"), lintian has no error or warning"
