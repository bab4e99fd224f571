#!/usr/bin/env bash
# The manual page, and the Debian package and tarball in build-packages:
# groff and lintian find nothing, two packagings give the same bytes, the
# package holds its files, and its binary runs and needs the C library alone.
source "$(dirname "$0")/../lib.sh"
install_missing groff-base dpkg-dev file lintian

warnings=$(groff -man -ww -z docs/logsplice.1 2>&1)
if [ -n "$warnings" ]; then
  echo "groff warns about docs/logsplice.1:"; echo "$warnings"; exit 1
fi
source_date_epoch
cmake -S . -B build-packages -DBUILD_TESTING=OFF >/dev/null
pack_twice build-packages "DEB;TGZ" "logsplice_*.deb" "logsplice-*.tar.gz"
deb=$(echo build-packages/logsplice_*.deb)
dpkg-deb -I "$deb"
contents=$(dpkg-deb -c "$deb")
for packaged in ./usr/bin/logsplice ./usr/share/man/man1/logsplice.1.gz \
    ./usr/share/doc/logsplice/copyright ./usr/share/doc/logsplice/changelog.gz; do
  if ! grep -q " $packaged\$" <<<"$contents"; then
    echo "$deb lacks $packaged:"; echo "$contents"; exit 1
  fi
done
if ! tar -tzf build-packages/logsplice-*.tar.gz | grep -q '/share/doc/logsplice/copyright$'; then
  echo "the tarball lacks the copyright file"; exit 1
fi
lintian_clean "$deb"
scratch_folder unpacked
dpkg-deb -x "$deb" "$unpacked"
status=0
usage=$("$unpacked/usr/bin/logsplice") || status=$?
if [ "$status" != 2 ] || [ "$usage" != "Usage: logsplice from1.log from2.log to.log" ]; then
  echo "the packaged binary answered status $status and: $usage"; exit 1
fi
echo "$deb holds the binary, the page, copyright and changelog; the binary runs"
needs_c_library_alone build-packages/logsplice
