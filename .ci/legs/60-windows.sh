#!/usr/bin/env bash
# The Windows build in build-windows: the suite under wine, in a terminal
# so that the console cases run too; the zip holds the program and its
# documents, and the program its version.
source "$(dirname "$0")/../lib.sh"
install_missing g++-mingw-w64-x86-64 wine wine64 unzip

source_date_epoch
export WINEDEBUG=-all
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/logsplice-wine.XXXXXX")
chmod 711 "$WINEPREFIX"  # the cases that run the tool as nobody run it in the suite's temporary folder there
export WINEPREFIX
stop_wine() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
when_finished stop_wine
setarch -R wine wineboot --init >/dev/null 2>&1 || true  # makes the prefix before the timed test runs
cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build build-windows -j
script -qec "ctest --test-dir build-windows --output-on-failure -j 4 --no-tests=error" /dev/null </dev/null
rm -f build-windows/logsplice-*-win64.zip
cpack --config build-windows/CPackConfig.cmake -B build-windows -G ZIP >/dev/null
zip=$(echo build-windows/logsplice-*-win64.zip)
listing=$(unzip -Z1 "$zip")
echo "$zip:"; echo "$listing"
for packed in logsplice.exe README.md LICENSE $(readme_companions); do
  if ! grep -qx "logsplice-$version-win64/$packed" <<<"$listing"; then
    echo "$zip lacks $packed"; exit 1
  fi
done
if ! strings -el build-windows/logsplice.exe | grep -qx "$version"; then
  echo "logsplice.exe has no version resource for $version"; exit 1
fi
