#!/usr/bin/env bash
# Without GoogleTest the tool builds, configure says the tests are off, and
# the test command cannot pass on no test.
source "$(dirname "$0")/../lib.sh"

rm -rf build-no-gtest
cmake -S . -B build-no-gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON | tee build-no-gtest.log
grep -q "the tests are off" build-no-gtest.log
cmake --build build-no-gtest -j
build-no-gtest/logsplice examples/first.log examples/second.log build-no-gtest/merged.log
if ctest --test-dir build-no-gtest --no-tests=error >/dev/null 2>&1; then
  echo "ctest passed with no tests"; exit 1
fi
rm -rf build-no-gtest build-no-gtest.log
