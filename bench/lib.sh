# The benchmark's shared part, sourced by bench/run: making the inputs,
# checking a merge against the shell one, mounting an image of a kind, and
# timing a row with hyperfine, or the shortest commands in turns. The rows
# themselves are in bench/rows.

helpers=$(cd "$(dirname "${BASH_SOURCE[0]}")/helpers" && pwd)
mib=$((1024 * 1024))

make_log() {  # make_log FILE BYTES: random bytes, so every byte value occurs
  head -c "$2" /dev/urandom >"$1"
  # A count of 1, so that no merge's counts wrap: a wrap's warning on
  # standard error would be timed too.
  printf '\001\000' | dd of="$1" bs=1 seek=6 conv=notrunc status=none
}

# quoted WORD: WORD as a shell reads it back as one word, for the command
# lines that hyperfine runs.
quoted() { printf '%q' "$1"; }

same_merge() {  # same_merge A B [BINARY]: logsplice (or BINARY) and the shell merge agree
  "${3:-$tool}" "$1" "$2" tool.log
  "$helpers/shell-merge" "$1" "$2" shell.log
  if ! cmp -s tool.log shell.log; then
    echo "bench/run: ${3:-$tool} and the shell merge differ on $1 + $2" >&2
    exit 1
  fi
  rm -f tool.log shell.log
}

fs_type() {  # fs_type FOLDER: df names ext4 as such; stat knows only "ext2/ext3"
  df --output=fstype "$1" 2>/dev/null | tail -n 1 || stat -f -c %T "$1"
}

# can_mount KIND PACKAGE: whether the benchmark may make and mount a file
# system of KIND, whose tools PACKAGE holds; says why not in mount_note.
can_mount() {
  mount_note=
  if [ "$(id -u)" != 0 ]; then
    mount_note="needs root to mount a file system"
  elif ! command -v "mkfs.$1" >/dev/null; then
    mount_note="needs $2 (apt-get install $2)"
  fi
  [ -z "$mount_note" ]
}

# mount_image KIND LABEL SIZE FOLDER MKFS-OPTION...: a file system of KIND
# made in a memory-backed image of SIZE in the work folder and loop-mounted
# at FOLDER there, until umount_image or the benchmark's end. Where it
# cannot be, says why in mount_note, naming the image by LABEL.
mounted_images=()
mount_image() {
  local kind=$1 label=$2 size=$3 folder=$4
  shift 4
  truncate -s "$size" "$kind.img"
  mkdir "$folder"
  if ! "mkfs.$kind" -q "$@" "$kind.img" >/dev/null || ! mount -o loop "$kind.img" "$folder"; then
    mount_note="cannot make or loop-mount $label here"
    rm -f "$kind.img"
    return 1
  fi
  mounted_images+=("$PWD/$folder")
}
umount_image() {  # umount_image KIND FOLDER: unmounts it now and removes its image
  local kept=() folder
  umount "$2"
  rm -f "$1.img"
  for folder in "${mounted_images[@]}"; do
    [ "$folder" = "$PWD/$2" ] || kept+=("$folder")
  done
  mounted_images=("${kept[@]}")
}
unmount_images() {
  local folder
  for folder in "${mounted_images[@]}"; do
    umount "$folder" 2>/dev/null || true
  done
  mounted_images=()
}

# rows.csv collects: row, command, median in seconds, the row's reference.
#
# time_row ROW REFERENCE ROUNDS HYPERFINE-OPTION... -- NAME COMMAND [NAME COMMAND]...
# times the commands with the hyperfine options in ROUNDS rounds, the order
# of the commands reversed in every other round and turned by one every two
# rounds, so that a drift in the machine's speed favours none of them, nor
# does the place next to another (three commands take all six orders in
# six rounds); a command's figure is the median of its medians over the
# rounds.
time_row() {
  local row=$1 reference=$2 rounds=$3 round i
  shift 3
  local options=()
  while [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  local pairs=("$@") named count=$(($# / 2)) k
  : >rounds.csv
  for ((round = 0; round < rounds; round++)); do
    named=()
    for ((k = 0; k < count; k++)); do
      i=$((2 * ((k + round / 2) % count)))
      if ((round % 2 == 0)); then
        named+=(-n "${pairs[i]}" "${pairs[i + 1]}")
      else
        named=(-n "${pairs[i]}" "${pairs[i + 1]}" "${named[@]}")
      fi
    done
    if ! hyperfine --style none "${options[@]}" "${named[@]}" --export-csv times.csv >/dev/null 2>hyperfine.err; then
      cat hyperfine.err >&2
      exit 1
    fi
    awk -F, 'NR > 1 { print $1 "," $4 }' times.csv >>rounds.csv
  done
  for ((i = 0; i < ${#pairs[@]}; i += 2)); do
    grep "^${pairs[i]}," rounds.csv | cut -d, -f2 | sort -g |
      awk -v row="$row" -v name="${pairs[i]}" -v reference="$reference" \
        '{ m[NR] = $1 } END { print row "," name "," (NR % 2 ? m[(NR + 1) / 2] : (m[NR / 2] + m[NR / 2 + 1]) / 2) "," reference }' \
        >>rows.csv
  done
}

# interleaved_row ROW REFERENCE RUNS new|old -- NAME COMMAND [NAME COMMAND]...
# times commands that last about a millisecond in turns, run by run
# (bench/start-probe, built into the work folder once), each command's
# figure its median over RUNS runs. The machine's speed can drift by half
# within a few seconds, which hyperfine's batches of one command after
# another cannot tell from a difference of a few hundredths; taken in
# turns, every command meets the same drift. Before each run, "new"
# removes c.log and "old" makes it a copy of small-a.log; each command's
# standard output goes to a file made afresh (out.log). COMMAND is a
# command line as time_row takes it, its words quoted for the shell.
start_probe=
interleaved_row() {
  local row=$1 reference=$2 runs=$3 mode=$4 words=() probe_arguments=() names=() medians=() k
  shift 5
  if [ -z "$start_probe" ]; then
    start_probe=$PWD/start-probe
    "${CXX:-g++}" -O2 "$(dirname "$helpers")/start-probe.cpp" -o "$start_probe"
  fi
  while [ $# -gt 0 ]; do
    names+=("$1")
    eval "words=($2)"
    [ ${#probe_arguments[@]} -eq 0 ] || probe_arguments+=(--)
    probe_arguments+=("${words[@]}")
    shift 2
  done
  # A line for each command, in order: "COMMAND wall MEDIAN us ...".
  mapfile -t medians < <("$start_probe" "$runs" "$mode" "${probe_arguments[@]}" |
    awk '{ for (i = 1; i < NF; i++) if ($i == "wall") { print $(i + 1) / 1e6; break } }')
  if [ ${#medians[@]} -ne ${#names[@]} ]; then
    echo "bench: start-probe timed ${#medians[@]} of the ${#names[@]} commands of $row" >&2
    exit 1
  fi
  for ((k = 0; k < ${#names[@]}; k++)); do
    echo "$row,${names[k]},${medians[k]},$reference" >>rows.csv
  done
}

# disk_rows LABEL FOLDER: into a new to-file on a disk-backed file system,
# against cat and sync (a new to-file is on the disk when logsplice exits
# 0), with a sync before every run, so that no run pays for another's
# writeback; small inputs and large.
disk_rows() {
  local label=$1 folder=$2 qfolder
  qfolder=$(quoted "$2")
  cp a.log b.log small-a.log small-b.log "$folder"
  time_row "$label: 2 x 100 B" "cat+sync" 9 \
    --prepare "$qhelpers/prepare-disk $qfolder" --warmup 10 --runs 100 -- \
    logsplice "$qtool $qfolder/small-a.log $qfolder/small-b.log $qfolder/c.log" \
    "cat+sync" "cat $qfolder/small-a.log $qfolder/small-b.log > $qfolder/c.log && sync $qfolder/c.log"
  time_row "$label: 2 x $size_mib MiB" "cat+sync" 5 --prepare "$qhelpers/prepare-disk $qfolder" --warmup 1 --runs 5 -- \
    logsplice "$qtool $qfolder/a.log $qfolder/b.log $qfolder/c.log" \
    "cat+sync" "cat $qfolder/a.log $qfolder/b.log > $qfolder/c.log && sync $qfolder/c.log"
}
