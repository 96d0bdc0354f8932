# Cross-build for Linux on another processor with Debian's cross compilers
# (g++-<TOOLCHAIN_PREFIX>), the programs and tests run under Debian's qemu-user-static. Included
# by the per-architecture files, which set CMAKE_SYSTEM_PROCESSOR, TOOLCHAIN_PREFIX and
# QEMU_PROGRAM. The emulator is named explicitly, so that the tests need no binfmt registration.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${QEMU_PROGRAM})
# The test programs too are static, so that the emulator needs no library folder of the target.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
