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

# qemu-arm looks up every absolute path under its loader prefix, under a lock
# that a child forked while another thread holds it never gets: a forked
# child of a threaded program hangs now and then. The prefix "/" turns the
# lookup off (tools/run-armhf.sh sets it as QEMU_LD_PREFIX for the ARM
# programs the tests start). The cross toolchain's own prefix,
# /usr/arm-linux-gnueabihf, is no choice: its loader does not match the
# multiarch libc6:armhf, and every forked child crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
