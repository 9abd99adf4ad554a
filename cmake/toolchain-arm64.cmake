# Cross build for arm64 boards with Debian's aarch64-linux-gnu toolchain;
# tests run under qemu-aarch64-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Through the loader: with -L the emulator hangs in thread creation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static
  /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1
  --library-path /usr/aarch64-linux-gnu/lib)
set(ENV{PKG_CONFIG_LIBDIR}
  /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
