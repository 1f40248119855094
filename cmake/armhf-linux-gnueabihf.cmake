# Cross-build for the 32-bit ARM appliance (Debian armhf) with Debian's
# crossbuild-essential-armhf and the multiarch ":armhf" libraries:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-linux-gnueabihf.cmake
# Programs built here run under qemu-arm (Debian's qemu-user), so that test
# discovery and ctest run them on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# gcc notes on every std::vector iterator that its argument passing changed
# in gcc 7.1; everything here is built by one newer gcc.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# pkg-config reads the armhf package files only; CMake finds the armhf
# GoogleTest and Benchmark packages under lib/arm-linux-gnueabihf itself.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:/usr/share/pkgconfig)

# No loader prefix (-L, QEMU_LD_PREFIX): the cross toolchain's loader under
# /usr/arm-linux-gnueabihf does not match the multiarch libc6:armhf the
# programs link at run time, and every child they fork would crash.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
