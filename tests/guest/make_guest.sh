#!/usr/bin/env bash
# Makes the guest that the serial-driver tests boot: Debian's own kernel (downloaded with
# apt and unpacked, not installed), its USB serial and gadget modules, a static lodrin and
# unframe, busybox as init, and the files to send with the frames they must arrive as. Usage: make_guest.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1
work=$2
mkdir -p "$work"
cd "$work"

for program in apt-get dpkg-deb busybox cmake; do
  command -v "$program" >/dev/null || { echo "missing program: $program"; exit 1; }
done

if [ ! -f kernel/.unpacked ]; then
  apt-cache show linux-image-amd64 >/dev/null 2>&1 || apt-get update >/dev/null
  package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ { print $2; exit }')
  [ -n "$package" ] || { echo "cannot find the kernel package behind linux-image-amd64"; exit 1; }
  rm -rf kernel && mkdir kernel
  (cd kernel && apt-get download "$package" >/dev/null 2>&1) || { echo "cannot download $package"; exit 1; }
  dpkg-deb -x kernel/*.deb kernel/unpacked
  touch kernel/.unpacked
fi

cmake -S "$source_dir" -B lodrin-static -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DLODRIN_STATIC=ON >/dev/null
cmake --build lodrin-static -j "$(nproc)" >/dev/null

rm -rf root && mkdir -p root/bin root/modules root/data root/proc root/sys root/dev
cp "$(command -v busybox)" root/bin/busybox
cp lodrin-static/lodrin root/bin/lodrin
cp lodrin-static/receiver/unframe root/bin/unframe
cp "$source_dir/tests/guest/init" root/init
chmod +x root/init
# The USB host and serial drivers, and for CDC-ACM both ends of a USB link inside the
# guest: a dummy host controller whose gadget side is a serial gadget.
modules=$(echo kernel/unpacked/lib/modules/*/kernel)
for module in drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/host/xhci-hcd \
  drivers/usb/host/xhci-pci drivers/usb/serial/usbserial drivers/usb/serial/ftdi_sio drivers/usb/class/cdc-acm \
  drivers/usb/gadget/udc/udc-core drivers/usb/gadget/udc/dummy_hcd fs/configfs/configfs \
  drivers/usb/gadget/libcomposite drivers/usb/gadget/function/u_serial drivers/usb/gadget/function/usb_f_acm \
  drivers/usb/gadget/function/usb_f_serial drivers/usb/gadget/legacy/g_serial; do
  cp "$modules/$module.ko" root/modules/
done

# The files to send; the host keeps the same ones to know what must arrive.
mkdir -p data
: >data/empty
printf 'A\377B' >data/small
head -c 262144 /dev/zero | tr '\0' '\377' >data/markers
head -c 1048576 /dev/urandom >data/random
head -c 3000 /dev/urandom >data/short
head -c 65536 /dev/urandom >data/medium
# What each must arrive as, made independently of lodrin, for the guest to compare with.
python3 - data/empty data/small data/markers data/random data/medium <<'FRAMES'
import sys
for name in sys.argv[1:]:
    body = open(name, "rb").read()
    open(name + ".frame", "wb").write(b"\xff" + body.replace(b"\xff", b"\xff\xff") + b"\xff\x23")
FRAMES
cp data/* root/data/

cp kernel/unpacked/boot/vmlinuz-* vmlinuz
(cd root && find . | busybox cpio -o -H newc 2>/dev/null) >initrd.cpio
echo "guest made in $work"
