#!/usr/bin/env bash
# Makes the guest that the serial-driver tests boot: Debian's own kernel (downloaded with
# apt and unpacked, not installed), its USB serial modules, a static lodrin, busybox as
# init, and the files to send. Usage: make_guest.sh SOURCE_DIR WORK_DIR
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
cp "$source_dir/tests/guest/init" root/init
chmod +x root/init
modules=$(echo kernel/unpacked/lib/modules/*/kernel/drivers/usb)
for module in common/usb-common core/usbcore host/xhci-hcd host/xhci-pci serial/usbserial serial/ftdi_sio; do
  cp "$modules/$module.ko" root/modules/
done

# The files to send; the host keeps the same ones to know what must arrive.
mkdir -p data
: >data/empty
printf 'A\377B' >data/small
head -c 262144 /dev/zero | tr '\0' '\377' >data/markers
head -c 1048576 /dev/urandom >data/random
head -c 3000 /dev/urandom >data/short
cp data/* root/data/

cp kernel/unpacked/boot/vmlinuz-* vmlinuz
(cd root && find . | busybox cpio -o -H newc 2>/dev/null) >initrd.cpio
echo "guest made in $work"
