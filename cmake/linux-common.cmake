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

# The target's strip, which the install and CPack run on the program,
# whatever the cache holds: a build configured once before the cross
# compiler was installed has the host's /usr/bin/strip cached, which cannot
# read the target's programs, and its package would hold the program
# unstripped.
find_program(LINUX_TARGET_STRIP ${LINUX_TRIPLET}-strip)
set(CMAKE_STRIP ${LINUX_TARGET_STRIP} CACHE FILEPATH "The target's strip" FORCE)

# Link the C library and the C++ runtime into every binary. The cross
# toolchains build against Debian 12's glibc (2.36), which the systems of
# older boards lack; linked statically, the program runs on any Linux
# kernel of its machine, and qemu-user needs no target libraries either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
