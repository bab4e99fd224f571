# logsplice's peak memory on a small and on a large input. In memory the
# kernel copies both inputs; on the disk from file 2's body goes through
# the copy's buffer, where the file system is ext4 or XFS.
peak_kib() {  # peak_kib FOLDER A B: peak resident memory of one merge there, in KiB
  /usr/bin/time -f %M "$tool" "$1/$2" "$1/$3" "$1/c.log" 2>&1 >/dev/null
}
cp mib-a.log mib-b.log "$disk"
for folder in "$work" "$disk"; do
  small_kib=$(peak_kib "$folder" mib-a.log mib-b.log)
  full_kib=$(peak_kib "$folder" a.log b.log)
  memory_lines+=("peak memory of logsplice in $(fs_type "$folder"):"
    "$small_kib KiB at 2 x 1 MiB, $full_kib KiB at 2 x $size_mib MiB (difference $((full_kib - small_kib)) KiB)")
done
