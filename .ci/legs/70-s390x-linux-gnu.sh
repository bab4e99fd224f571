#!/usr/bin/env bash
# s390x-linux-gnu under qemu-user: the suite, and the Debian package for s390x.
source "$(dirname "$0")/../lib.sh"

cross_leg s390x-linux-gnu s390x
