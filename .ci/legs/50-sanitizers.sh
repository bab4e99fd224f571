#!/usr/bin/env bash
# The whole suite again with the address and undefined-behaviour
# sanitizers, in build-sanitize.
source "$(dirname "$0")/../lib.sh"

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize"
cmake --build build-sanitize -j
ctest --test-dir build-sanitize --output-on-failure -j 4 --no-tests=error
