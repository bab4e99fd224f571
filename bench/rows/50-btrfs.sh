# The disk's rows into a new to-file again on btrfs, in a memory-backed
# image loop-mounted for them.
if can_mount btrfs btrfs-progs && mount_image btrfs "a btrfs image" 2G btrfs; then
  disk_rows btrfs "$work/btrfs"
  umount_image btrfs btrfs
else
  btrfs_note=$mount_note
fi
