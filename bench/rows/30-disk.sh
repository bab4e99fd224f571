# On a disk, over an earlier merge: logsplice syncs the replacement before
# its rename; the durable shell way writes a temporary file, syncs it and
# renames it. Every run starts with nothing left to write back. Then into
# a new to-file there, against cat.
disk_type=$(fs_type "$disk")
cp a.log b.log "$disk"
time_row "disk ($disk_type): 2 x $size_mib MiB over old" "cat+sync+mv" 3 \
  --prepare "cp small-a.log $qdisk/c.log && sync" --warmup 1 --runs 5 -- \
  logsplice "$qtool $qdisk/a.log $qdisk/b.log $qdisk/c.log" \
  "cat+sync+mv" "cat $qdisk/a.log $qdisk/b.log > $qdisk/t.log && sync $qdisk/t.log && mv $qdisk/t.log $qdisk/c.log"
disk_rows "disk ($disk_type)" "$disk"
