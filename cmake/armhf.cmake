# 32-bit ARM (system-controller card) build: Debian's cross compiler with multiarch armhf
# libraries; tests run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE NEVER)
# Run against the multiarch armhf root (/lib/ld-linux-armhf.so.3): with the cross toolchain's own
# /usr/arm-linux-gnueabihf, its loader picks up the multiarch libc of another build through the
# host's ld.so.cache, and the mismatched pair crashes in the first thread join.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
