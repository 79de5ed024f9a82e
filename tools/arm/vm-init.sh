#!/bin/sh
# vm-init.sh: the arm64 VM's init (vm.sh), in the arm64 tree with the source
# tree at its own path (vm.source): mounts what a system has, runs the job
# (vm.job) with its output on the console, writes its status (vm.status)
# and powers off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TMPDIR=/tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# What udev would add: the shell's process substitution needs /dev/fd.
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /run/lock
# (The kernel's command line is one line of words.)
# shellcheck disable=SC2013
for word in $(cat /proc/cmdline); do
  case $word in
    vm.source=*) source_dir=${word#vm.source=} ;;
    vm.job=*) job=${word#vm.job=} ;;
    vm.status=*) status_file=${word#vm.status=} ;;
  esac
done
hostname arm64-vm
busybox ip link set lo up
cd "$source_dir" || exit 1
echo "vm: $(nproc) cores, $(uname -r), running $job"
sh "$job"
echo $? > "$status_file"
sync
busybox poweroff -f
