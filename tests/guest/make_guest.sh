#!/usr/bin/env bash
# Makes a guest that the serial-driver tests boot: Debian's own kernel (downloaded with apt
# and unpacked, not installed), a static lodrin and unframe, busybox as init, and the files
# to send with the frames they must arrive as. The x86-64 guest also gets its USB serial
# and gadget modules; the arm64 one needs none, as its UART driver is built in.
# Usage: make_guest.sh SOURCE_DIR WORK_DIR [x86_64|aarch64]
set -euo pipefail
source_dir=$1
work=$2
architecture=${3:-x86_64}
mkdir -p "$work"
cd "$work"

for program in apt-get dpkg-deb busybox cmake; do
  command -v "$program" >/dev/null || { echo "missing program: $program"; exit 1; }
done

if [ "$architecture" = aarch64 ]; then
  # The arm64 packages come through an apt state of this guest's own, so that the
  # machine's own package set-up is left as it is.
  mkdir -p apt/state/lists/partial apt/cache/archives/partial
  touch apt/state/status
  apt_options=(-o "Dir::State=$PWD/apt/state" -o "Dir::State::status=$PWD/apt/state/status"
    -o "Dir::Cache=$PWD/apt/cache" -o APT::Architecture=arm64 -o APT::Architectures::=arm64)
  kernel_metapackage=linux-image-arm64
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/linux-aarch64.cmake")
else
  apt_options=()
  kernel_metapackage=linux-image-amd64
  toolchain=()
fi

if [ ! -f kernel/.unpacked ]; then
  apt-cache "${apt_options[@]}" show "$kernel_metapackage" >/dev/null 2>&1 || apt-get "${apt_options[@]}" update >/dev/null
  package=$(apt-cache "${apt_options[@]}" depends "$kernel_metapackage" | awk '/Depends: linux-image-/ { print $2; exit }')
  [ -n "$package" ] || { echo "cannot find the kernel package behind $kernel_metapackage"; exit 1; }
  rm -rf kernel && mkdir kernel
  packages=("$package")
  [ "$architecture" = aarch64 ] && packages+=(busybox-static)
  (cd kernel && apt-get "${apt_options[@]}" download "${packages[@]}" >/dev/null 2>&1) ||
    { echo "cannot download ${packages[*]}"; exit 1; }
  for deb in kernel/*.deb; do dpkg-deb -x "$deb" kernel/unpacked; done
  touch kernel/.unpacked
fi

# LODRIN_PORTABLE_POSIX=ON in the environment: the guest runs the portable build, which takes
# the paths of macOS and the BSDs, on these real drivers.
cmake -S "$source_dir" -B lodrin-static "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DLODRIN_STATIC=ON -DLODRIN_PORTABLE_POSIX="${LODRIN_PORTABLE_POSIX:-OFF}" >/dev/null
cmake --build lodrin-static -j "$(nproc)" >/dev/null

rm -rf root && mkdir -p root/bin root/modules root/data root/proc root/sys root/dev
if [ "$architecture" = aarch64 ]; then
  cp kernel/unpacked/bin/busybox root/bin/busybox
else
  cp "$(command -v busybox)" root/bin/busybox
fi
cp lodrin-static/lodrin root/bin/lodrin
cp lodrin-static/lodrin-flash root/bin/lodrin-flash
cp lodrin-static/unframe root/bin/unframe
cp "$source_dir/tests/guest/init" root/init
chmod +x root/init
# The USB host and serial drivers, and for CDC-ACM both ends of a USB link inside the
# guest: a dummy host controller whose gadget side is a serial gadget.
if [ "$architecture" = x86_64 ]; then
  modules=$(echo kernel/unpacked/lib/modules/*/kernel)
  for module in drivers/usb/common/usb-common drivers/usb/core/usbcore drivers/usb/host/xhci-hcd \
    drivers/usb/host/xhci-pci drivers/usb/serial/usbserial drivers/usb/serial/ftdi_sio drivers/usb/class/cdc-acm \
    drivers/usb/gadget/udc/udc-core drivers/usb/gadget/udc/dummy_hcd fs/configfs/configfs \
    drivers/usb/gadget/libcomposite drivers/usb/gadget/function/u_serial drivers/usb/gadget/function/usb_f_acm \
    drivers/usb/gadget/function/usb_f_serial drivers/usb/gadget/legacy/g_serial; do
    cp "$modules/$module.ko" root/modules/
  done
fi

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
