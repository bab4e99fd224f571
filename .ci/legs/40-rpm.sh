#!/usr/bin/env bash
# The RPM, in build-rpm: two packagings give the same bytes, it requires
# the C library alone, rpmlint finds only the missing signature, and
# installed into a scratch root it lands exactly its files, owns none of
# the system's folders, merges, and starts its changelog at its version.
source "$(dirname "$0")/../lib.sh"
install_missing rpm rpmlint

source_date_epoch
cmake -S . -B build-rpm -DBUILD_TESTING=OFF >/dev/null
pack_twice build-rpm RPM "logsplice-*.x86_64.rpm"
rpm=$(echo build-rpm/logsplice-*.x86_64.rpm)
rpm -qpi "$rpm"
# What the package requires is what the binary needs: the C library, and
# the features of rpm that every rpm has.
requires=$(rpm -qpR "$rpm")
echo "requires:"; echo "$requires"
if grep -vE '^(libc\.so\.6\(.*\)|rtld\(GNU_HASH\)|rpmlib\(.*\) <= .*)$' <<<"$requires"; then
  echo "$rpm requires the lines above, which are not the C library"; exit 1
fi
if ! grep -qx 'libc.so.6()(64bit)' <<<"$requires"; then
  echo "$rpm does not require the C library"; exit 1
fi
# rpmlint with the settings of the systems the RPM is for; an unsigned
# package is the one finding allowed, since signing is the distributor's.
rpmlint_status=0
findings=$(rpmlint -c .ci/rpmlint.toml "$rpm" 2>build-rpm/rpmlint.err) || rpmlint_status=$?
echo "$findings"
if [ -s build-rpm/rpmlint.err ]; then
  echo "rpmlint's own messages:"; cat build-rpm/rpmlint.err
fi
unexpected=$(grep -E '^logsplice\.[^:]*: [EW]: ' <<<"$findings" | grep -vE ': E: no-signature$' || true)
if [ -n "$unexpected" ]; then
  echo "rpmlint reports:"; echo "$unexpected"; exit 1
fi
if ! grep -qE '^ *1 packages and .*; 1 errors, 0 warnings' <<<"$findings"; then
  echo "rpmlint did not check $rpm as expected (status $rpmlint_status)"; exit 1
fi
# Installed into a scratch root: exactly these files land, with these modes.
scratch_folder root
in_root=(--root "$root" --dbpath /var/lib/rpm)  # Debian's rpm keeps its own in ~/.rpmdb
rpm "${in_root[@]}" --initdb
rpm "${in_root[@]}" -i --nodeps "$rpm"
rpm "${in_root[@]}" -V --nodeps logsplice  # every file as packed; the C library is not in the scratch root
landed=$(cd "$root" && find . -path ./var/lib/rpm -prune -o -printf '%p %M\n' | sort)
expected=". drwx------
./usr drwxr-xr-x
./usr/bin drwxr-xr-x
./usr/bin/logsplice -rwxr-xr-x
./usr/share drwxr-xr-x
./usr/share/doc drwxr-xr-x
./usr/share/doc/logsplice drwxr-xr-x
./usr/share/doc/logsplice/changelog.gz -rw-r--r--
./usr/share/doc/logsplice/copyright -rw-r--r--
./usr/share/man drwxr-xr-x
./usr/share/man/man1 drwxr-xr-x
./usr/share/man/man1/logsplice.1.gz -rw-r--r--
./var drwxr-xr-x
./var/lib drwxr-xr-x"
if [ "$landed" != "$expected" ]; then
  echo "the RPM installed:"; echo "$landed"; exit 1
fi
# The package owns its own files and folder, none of the system's.
owned=$(rpm "${in_root[@]}" -ql logsplice)
echo "owned:"; echo "$owned"
if grep -xE '/usr|/usr/bin|/usr/share|/usr/share/doc|/usr/share/man|/usr/share/man/man1' <<<"$owned"; then
  echo "the RPM owns the system's folders above"; exit 1
fi
merges_examples "$root/usr/bin/logsplice"
# The changelog, made from docs/changelog, starts at the package's version.
version_release=$(rpm -qp --qf '%{VERSION}-%{RELEASE}' "$rpm")
latest=$(rpm -qp --changelog "$rpm" | sed -n 1p)
if [[ "$latest" != "* "*" - $version_release" ]]; then
  echo "the RPM's changelog starts at: $latest"; exit 1
fi
echo "$rpm requires the C library alone, installs its files, and its binary merges"
