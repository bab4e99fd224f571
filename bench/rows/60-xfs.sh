# A copy-on-write file system: XFS with reflink in a memory-backed image. A
# 1 GiB from file 1 and a 1 MiB from file 2, against the block-copy twin and
# cat, with the extents of the merge that share from file 1's blocks; then
# a log that grows: 1 MiB appended to a 1 GiB log, the to-file being from
# file 1, against a plain copy of the log (what a copy that shares no
# blocks costs), each run from a clone of the same log.
if ! can_mount xfs xfsprogs; then
  xfs_note=$mount_note
elif ! [ -x "$twin" ]; then
  xfs_note="needs the block-copy twin at $twin"
elif ! mount_image xfs "an XFS image" 4G xfs -m reflink=1; then
  xfs_note=$mount_note
else
  make_log xfs/a.log $((1024 * mib))
  make_log xfs/b.log $mib
  time_row "XFS: 1 GiB + 1 MiB" "block copy" 1 --prepare "rm -f xfs/c.log" --warmup 1 --runs 5 -- \
    logsplice "$qtool xfs/a.log xfs/b.log xfs/c.log" \
    "block copy" "$qtwin xfs/a.log xfs/b.log xfs/c.log" \
    cat "cat xfs/a.log xfs/b.log > xfs/c.log"
  "$tool" xfs/a.log xfs/b.log xfs/c.log
  xfs_extents=$(filefrag -v xfs/c.log | grep -E '^ *[0-9]+:' | sed 's/ *$//' || true)
  time_row "XFS: append 1 MiB to a 1 GiB log" "plain copy" 3 \
    --prepare "cp --reflink=always xfs/a.log xfs/all.log && rm -f xfs/copy.log" --warmup 1 --runs 5 -- \
    logsplice "$qtool xfs/all.log xfs/b.log xfs/all.log" \
    "plain copy" "cp --reflink=never xfs/all.log xfs/copy.log"
  cp --reflink=always xfs/a.log xfs/all.log
  "$tool" xfs/all.log xfs/b.log xfs/all.log
  xfs_append_shared=$(filefrag -v xfs/all.log | grep -c shared || true)
fi
