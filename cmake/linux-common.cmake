# Cross-compiling for Linux on another machine with Debian's cross
# toolchains (g++-<triplet>). LINUX_TRIPLET names the target before this
# file is included, and the including file sets the emulator that CTest
# runs the binaries under, since binfmt_misc cannot be counted on to do it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${LINUX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LINUX_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${LINUX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Link the C library and the C++ runtime into every binary. The cross
# toolchains build against Debian 12's glibc (2.36), which the systems of
# older boards lack; linked statically, the program runs on any Linux
# kernel of its machine, and qemu-user needs no target libraries either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
