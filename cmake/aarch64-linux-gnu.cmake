# Cross build for Linux on 64-bit Arm with Debian's g++-aarch64-linux-gnu; the
# target's libraries come from Debian multiarch (/usr/lib/aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The tests run under qemu-user. Its -L prefix gives the cross toolchain's
# loader, and the library path its C library: the multiarch one under
# /lib/aarch64-linux-gnu (libutf8proc's dependency) is another build, and a
# program that starts a thread with the two mixed never gets past it.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/lib)
