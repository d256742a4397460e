# Cross-builds lodrin for Linux on 32-bit x86 (an older PC) with Debian's cross
# compiler. The tests run under QEMU's user-mode emulator, which needs no binfmt set-up.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386-static -L /usr/i686-linux-gnu)
# The Debian package's architecture.
set(LODRIN_DEBIAN_ARCHITECTURE i386)
# Under qemu-i386, a dynamically linked program's forked child hangs before it can exec
# (a child that makes no system call after set_robust_list); a static one does not. So
# the test programs, which start lodrin by fork and exec, are linked statically.
set(LODRIN_STATIC_TESTS ON)
