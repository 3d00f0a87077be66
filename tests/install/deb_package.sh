#!/usr/bin/env bash
# Builds the Debian packages with CPack, checks them with lintian (no errors) and installs
# them into an empty root with dpkg. Skips (77) without dpkg-deb, dpkg-shlibdeps or lintian.
# Usage: deb_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
for tool in dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool missing"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/*.deb)
names=$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')
[ "$names" = "libqzfido2-0 libqzfido2-dev qorvan-backend qorvan-sim " ] || { echo "packages: $names"; exit 1; }

# Dependencies come from the libraries the programs use.
deps=$(dpkg-deb -f "$work"/out/qorvan-backend_*.deb Depends)
for lib in libc6 libssl3 libpcsclite1 libhidapi-hidraw0 libusb-1.0-0 pcscd; do
  echo "$deps" | grep -q "$lib" || { echo "qorvan-backend does not depend on $lib: $deps"; exit 1; }
done
listing=$(dpkg-deb -c "$work"/out/qorvan-backend_*.deb)
grep -q 'lib/udev/rules.d/70-qorvan-keys.rules' <<<"$listing"
grep -q 'share/man/man1/qorvan-backend.1.gz' <<<"$listing"
grep -q '/qorvan/libqzauthng.so$' <<<"$listing" || { echo "the seed library is not in the back end's package"; exit 1; }
if grep -q 'qz-cardd\|qz-hidfs\|libqzifd' <<<"$listing"; then
  echo "the simulator's tools are in the back end's package"; exit 1
fi

# Packages as Debian ships them: libraries in the multiarch folder, the pkg-config file
# there too, run-time libraries of `qr scan` recommended, ldconfig only where a shared
# library is, binaries hardened.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib_listing=$(dpkg-deb -c "$work"/out/libqzfido2-0_*.deb)
grep -q "usr/lib/$multiarch/libqzfido2.so.0" <<<"$lib_listing" ||
  { echo "libqzfido2.so.0 is not in usr/lib/$multiarch"; echo "$lib_listing"; exit 1; }
grep -q "usr/lib/$multiarch/pkgconfig/qzfido2.pc" <<<"$(dpkg-deb -c "$work"/out/libqzfido2-dev_*.deb)" ||
  { echo "qzfido2.pc is not in usr/lib/$multiarch/pkgconfig"; exit 1; }
recommends=$(dpkg-deb -f "$work"/out/qorvan-backend_*.deb Recommends)
for lib in libx11-6 libxrandr2 libzbar0; do
  echo "$recommends" | grep -q "$lib" || { echo "qorvan-backend does not recommend $lib: $recommends"; exit 1; }
done
for deb in "${debs[@]}"; do
  case $deb in */libqzfido2-0_*) continue ;; esac
  mkdir -p "$work/ctl" && rm -rf "$work/ctl"/* && dpkg-deb -e "$deb" "$work/ctl"
  ! grep -qs ldconfig "$work/ctl"/postinst "$work/ctl"/postrm "$work/ctl"/triggers ||
    { echo "$(basename "$deb") calls ldconfig without a shared library"; exit 1; }
done
mkdir -p "$work/x" && dpkg-deb -x "$work"/out/qorvan-backend_*.deb "$work/x"
grep -q 'BIND_NOW\|FLAGS.*NOW' <<<"$(readelf -W -d "$work/x/usr/bin/qorvan-backend")" ||
  { echo "qorvan-backend is not linked with -z now"; exit 1; }
if grep -q '^QZ_HARDENING:BOOL=ON' "$build/CMakeCache.txt"; then
  grep -q '__[a-z_]*_chk' <<<"$(readelf -W --dyn-syms "$work/x/usr/bin/qorvan-backend")" ||
    { echo "qorvan-backend is not built with _FORTIFY_SOURCE"; exit 1; }
fi

dev_listing=$(dpkg-deb -c "$work"/out/libqzfido2-dev_*.deb)
grep -q 'usr/bin/qzfido2-verify' <<<"$dev_listing" ||
  { echo "qzfido2-verify is not in libqzfido2-dev"; exit 1; }
for f in api/index.html examples/fido2_info.cpp examples/fido2_assert.cpp; do
  grep -q "usr/share/doc/libqzfido2-dev/$f\$" <<<"$dev_listing" ||
    { echo "libqzfido2-dev lacks /usr/share/doc/libqzfido2-dev/$f"; exit 1; }
done

lintian --tag-display-limit 0 "${debs[@]}" >"$work/lintian.txt" 2>&1 || true
cat "$work/lintian.txt"
if grep -q '^[EW]:' "$work/lintian.txt"; then
  echo "lintian reports errors or warnings (fix them, or override them with a reason in"
  echo "cmake/lintian/)"; exit 1
fi

# An empty root: dpkg's database only; dependencies are not installed there.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-script-chrootless --force-not-root \
  --log=/dev/null -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }
for f in usr/bin/qorvan-backend usr/lib/udev/rules.d/70-qorvan-keys.rules usr/bin/qz-virtual-key; do
  [ -e "$root/$f" ] || { echo "not installed by dpkg: /$f"; exit 1; }
done
installed=$(dpkg --root="$root" -l | grep -c '^ii' || true)
[ "$installed" -eq 4 ] || { dpkg --root="$root" -l; exit 1; }
# The virtual key of the unpacked package, started from its root (root only; skipped
# otherwise, and in sanitizer builds, whose reader driver pcscd cannot load).
driver=$(find "$root/usr/lib" -name libqzifd.so -print -quit)
[ -n "$driver" ] || { echo "no reader driver in the package"; exit 1; }
if ! ldd "$driver" | grep -q 'libasan\|libtsan\|libubsan'; then
  rc=0
  bash "$src/tests/install/vk_session.sh" "$root/usr/bin/qz-virtual-key" \
    "$build/tests/sim/fido/libqz_chr_shim.so" || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || { echo "the packaged virtual key failed"; exit 1; }
fi
echo "packages ok"
