# Cross-build for 32-bit ARMv7-A with VFPv4/NEON, hard-float ABI, with Debian's
# g++-arm-linux-gnueabihf; tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc-12)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++-12)
set(CMAKE_ASM_COMPILER arm-linux-gnueabihf-gcc-12)
set(QLUME_ARM_FLAGS "-march=armv7-a -mfpu=neon-vfpv4 -mfloat-abi=hard")
# 64-bit file offsets, as on the 64-bit targets: the tool reads and writes
# files of any size (the plug-in touches no files).
set(CMAKE_C_FLAGS_INIT "${QLUME_ARM_FLAGS} -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "${QLUME_ARM_FLAGS} -D_FILE_OFFSET_BITS=64")
set(CMAKE_ASM_FLAGS_INIT "${QLUME_ARM_FLAGS}")
# The cross compiler's own C and C++ runtimes live under /usr/arm-linux-gnueabihf; the
# libraries the qlume tool links are Debian's multiarch packages of the target
# (libsndfile1-dev:armhf, ...), under /usr/lib/arm-linux-gnueabihf with their headers in /usr/include.
set(QLUME_MULTIARCH arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The programs run with the cross compiler's own loader and runtimes: the
# loader comes from the -L folder, and LD_LIBRARY_PATH keeps it from taking the
# C library of the multiarch packages (a later build of the same version, which
# does not work with this loader: threads hang) from the folders it searches
# first. Libraries only the multiarch packages have are found there as usual.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/usr/arm-linux-gnueabihf;-E;LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
set(QLUME_ARCH armv7)
