# Onto a to-file with a second hard link, which is written in place: the
# merge is staged whole, then copied in and synced; cat writes it in place
# and loses the old content if anything stops it. In memory and on the disk.
time_row "2 x $size_mib MiB onto a hard link" cat 5 --prepare "$qhelpers/prepare-linked $qwork" --warmup 2 --runs 10 -- \
  logsplice "$qtool a.log b.log c.log" \
  cat "cat a.log b.log > c.log"
time_row "disk ($disk_type): 2 x $size_mib MiB onto a hard link" cat 3 \
  --prepare "$qhelpers/prepare-linked $qdisk sync" --warmup 1 --runs 5 -- \
  logsplice "$qtool $qdisk/a.log $qdisk/b.log $qdisk/c.log" \
  cat "cat $qdisk/a.log $qdisk/b.log > $qdisk/c.log"
