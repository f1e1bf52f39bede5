#!/bin/busybox sh
# The guest's first process (the initramfs /init of the kernel bench, see bench.py):
# loads the drivers, mounts the host's root read-only and the results share, then
# runs the guest tests chrooted into the host root, writes pytest's exit status to
# the results share and powers the machine off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
. /etc/bench.env

stop() {
    echo "kernel-bench guest: $*"
    sync
    reboot -f
}

load() {
    while read -r module params; do
        [ -n "$module" ] || continue
        insmod "/modules/$module" $params || stop "cannot load $module"
    done <"/modules/$1.order"
}

load boot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /host ||
    stop "cannot mount the host's root"
load usb

h=/host
mount -t proc proc $h/proc &&
mount -t sysfs sysfs $h/sys &&
mount -t devtmpfs devtmpfs $h/dev &&
mkdir -p $h/dev/pts $h/dev/shm &&
mount -t devpts -o newinstance,ptmxmode=0666 devpts $h/dev/pts &&
mount -t tmpfs tmpfs $h/dev/shm || stop "cannot mount the guest's file systems"
# The guest's /tmp is a fresh tmpfs; a tree that lives under the host's /tmp (a clone
# made with mktemp, say) stays reachable through a bind mount of its own.
case "$BENCH_ROOT" in
/tmp/*)
    mkdir -p /host-tmp && mount --bind $h/tmp /host-tmp ||
        stop "cannot keep the host's /tmp in reach" ;;
esac
mount -t tmpfs tmpfs $h/tmp &&
mount -t tmpfs tmpfs $h/run &&
mount -t configfs configfs $h/sys/kernel/config || stop "cannot mount the guest's file systems"
case "$BENCH_ROOT" in
/tmp/*)
    mkdir -p "$h$BENCH_ROOT" && mount --bind "/host-tmp${BENCH_ROOT#/tmp}" "$h$BENCH_ROOT" ||
        stop "cannot reach $BENCH_ROOT" ;;
esac
mkdir -p $h/run/lock $h/tmp/results
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=262144 results $h/tmp/results ||
    stop "cannot mount the results share"

export BENCH_ROOT BENCH_PYTHON BENCH_PYTEST_ARGS BENCH_DEVICES BENCH_INSTRUMENT
export TESSUL_KERNEL_BENCH_GUEST=1 PYTEST_DISABLE_PLUGIN_AUTOLOAD=1 HOME=/root TMPDIR=/tmp PYTHONDONTWRITEBYTECODE=1 LANG=C.UTF-8
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
chroot $h /bin/sh -c '
    cd "$BENCH_ROOT" || exit 3
    exec "$BENCH_PYTHON" -c "
import json, os, sys, pytest
args = [\"-p\", \"no:cacheprovider\", \"-p\", \"pytest_timeout\", \"--color=no\", \"-v\",
        \"--junitxml=/tmp/results/junit.xml\", \"tests/kernel/guest\"]
sys.exit(pytest.main(args + json.loads(os.environ[\"BENCH_PYTEST_ARGS\"])))
"'
echo $? >$h/tmp/results/status
stop "done"
