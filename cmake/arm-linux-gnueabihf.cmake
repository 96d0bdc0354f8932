# 32-bit ARM boards running Linux with the hard-float ABI. Debian's compiler targets ARMv7-A
# (Thumb-2, VFPv3-D16): an ARMv6 board cannot run these programs.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOOLCHAIN_PREFIX arm-linux-gnueabihf)
set(QEMU_PROGRAM qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
