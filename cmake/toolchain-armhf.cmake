# Cross build for armhf boards with Debian's arm-linux-gnueabihf toolchain;
# tests run under qemu-arm-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# Through the loader: with -L the emulator crashes in thread creation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static
  /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3
  --library-path /usr/arm-linux-gnueabihf/lib)
set(ENV{PKG_CONFIG_LIBDIR}
  /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
