#!/usr/bin/env bash
# i686-linux-gnu under qemu-user: the suite, and the Debian package for i386.
source "$(dirname "$0")/../lib.sh"

cross_leg i686-linux-gnu i386
