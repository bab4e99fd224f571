# The same append on the disk, where the log is copied, against the durable
# shell way; every run starts from the same log, written back.
head -c $((1024 * mib)) /dev/urandom >"$disk/base.log"
cp mib-b.log "$disk/day.log"
time_row "disk ($disk_type): append 1 MiB to a 1 GiB log" "cat+sync+mv" 3 \
  --prepare "cp $qdisk/base.log $qdisk/all.log && sync" --warmup 1 --runs 5 -- \
  logsplice "$qtool $qdisk/all.log $qdisk/day.log $qdisk/all.log" \
  "cat+sync+mv" "cat $qdisk/all.log $qdisk/day.log > $qdisk/new.log && sync $qdisk/new.log && mv $qdisk/new.log $qdisk/all.log"
rm -f "$disk/base.log" "$disk/all.log" "$disk/new.log"
