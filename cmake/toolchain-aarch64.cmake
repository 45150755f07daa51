# Cross-build for 64-bit ARM with Debian's g++-aarch64-linux-gnu; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc-12)
# The cross compiler's own C and C++ runtimes live under /usr/aarch64-linux-gnu; the
# libraries the qlume tool links are Debian's multiarch packages of the target
# (libsndfile1-dev:arm64, ...), under /usr/lib/aarch64-linux-gnu with their headers in /usr/include.
set(QLUME_MULTIARCH aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The programs run with the cross compiler's own loader and runtimes: the
# loader comes from the -L folder, and LD_LIBRARY_PATH keeps it from taking the
# C library of the multiarch packages (a later build of the same version, which
# does not work with this loader: threads hang) from the folders it searches
# first. Libraries only the multiarch packages have are found there as usual.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
set(QLUME_ARCH aarch64)
