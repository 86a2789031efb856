# Cross build for the phone's processor: 32-bit ARM Linux, hard-float ABI, NEON.
#   cmake -S . -B build-arm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
# Compiler: Debian's g++-arm-linux-gnueabihf. Libraries: Debian's armhf packages
# installed side by side through multiarch (scripts/setup), so they sit in
# /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf.
# Programs, test discovery included, run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The phone's core: ARMv7-A with VFPv3 and NEON, floats passed in VFP registers.
# 64-bit file offsets and directory entries, as the phone's C library always has
# for directories: glibc's 32-bit readdir fails with EOVERFLOW on the 64-bit
# positions that ext4 hands a 64-bit kernel caller such as qemu-user.
set(SKYTRACE_ARM_FLAGS "-march=armv7-a -mfpu=neon -mfloat-abi=hard -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${SKYTRACE_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${SKYTRACE_ARM_FLAGS}")

# No find root: multiarch libraries live under /usr itself, and
# CMAKE_LIBRARY_ARCHITECTURE keeps the searches to the armhf folders
# (lib/arm-linux-gnueabihf, its cmake/ package files) and away from x86-64's.
# pkg-config would otherwise describe the machine's own libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The emulated core has exactly what the flags above allow (ARMv7-A, VFPv3,
# NEON; no VFPv4 fused multiply-add, no ARMv8): code that strays beyond the
# target stops with an illegal instruction instead of passing.
# The loader and the C library must come from one build of glibc. Debian's
# libc6:armhf (pulled in by the armhf libraries above) installs both under
# /lib, so qemu runs the programs against the machine's own root: pointing
# -L at the cross sysroot would pair that sysroot's loader with the multiarch
# libc found through /etc/ld.so.cache. Only without multiarch is the cross
# sysroot the programs' root.
if(EXISTS /lib/ld-linux-armhf.so.3)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu cortex-a9)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu cortex-a9 -L /usr/arm-linux-gnueabihf)
endif()
