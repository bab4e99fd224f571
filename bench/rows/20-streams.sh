# Streams: from a pipe into a file, against cat doing the same; and from a
# file into a pipe, against cat feeding the same reader. Both ends move by
# splice where the kernel allows it.
time_row "$size_mib MiB from a pipe into a file" cat 5 --prepare "rm -f c.log" --warmup 2 --runs 10 -- \
  logsplice "cat a.log | $qtool /dev/stdin small-b.log c.log" \
  cat "cat a.log | cat - > c.log"
time_row "$size_mib MiB from a file into a pipe" cat 5 --warmup 2 --runs 10 -- \
  logsplice "$qtool a.log small-b.log /dev/stdout | cat > /dev/null" \
  cat "cat a.log | cat > /dev/null"
