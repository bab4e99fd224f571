# Rows in memory-backed files: two large inputs and two of 100 bytes, into
# a new to-file and over an existing one; the static binary beside the
# dynamic one on the small merge, where starting the process is most of
# the time.
static_command=()
if [ -x "$static_tool" ]; then
  static_command=(static "$(quoted "$static_tool") small-a.log small-b.log c.log")
  same_merge small-a.log small-b.log "$static_tool"
else
  static_note="no static binary at $static_tool (see docs/install.md)"
fi

# Each run starts without a to-file, so that freeing the last run's output
# is timed for no command; the rows "over old" start with a small to-file,
# which logsplice replaces and cat truncates. A new to-file is on the disk
# when logsplice exits 0, so its rows set it against cat and sync.
time_row "2 x $size_mib MiB" "cat+sync" 5 --prepare "rm -f c.log" --warmup 2 --runs 10 -- \
  logsplice "$qtool a.log b.log c.log" \
  "cat+sync" "cat a.log b.log > c.log && sync c.log" \
  shell "$qhelpers/shell-merge a.log b.log c.log"
time_row "2 x $size_mib MiB over old" cat 5 --prepare "cp small-a.log c.log" --warmup 2 --runs 10 -- \
  logsplice "$qtool a.log b.log c.log" \
  cat "cat a.log b.log > c.log"
# A small merge lasts about a millisecond, mostly starting the process. Into
# a new to-file both go through the shell, whose start hyperfine takes off,
# since cat's sync needs one; over an old one no shell is around either
# command, which take turns run by run, and cat's output goes to a file
# made afresh.
time_row "2 x 100 B" "cat+sync" 10 --prepare "rm -f c.log" --warmup 50 --runs 300 -- \
  logsplice "$qtool small-a.log small-b.log c.log" \
  "${static_command[@]}" \
  "cat+sync" "cat small-a.log small-b.log > c.log && sync c.log"
interleaved_row "2 x 100 B over old" cat 3000 old -- \
  logsplice "$qtool small-a.log small-b.log c.log" \
  cat "cat small-a.log small-b.log"
