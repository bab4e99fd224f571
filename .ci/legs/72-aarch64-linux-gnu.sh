#!/usr/bin/env bash
# aarch64-linux-gnu under qemu-user: the suite, and the Debian package for arm64.
source "$(dirname "$0")/../lib.sh"

cross_leg aarch64-linux-gnu arm64
