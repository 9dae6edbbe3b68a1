# Cross-compiling for Windows with mingw-w64. MINGW_TRIPLET names the
# target before this file is included. The -posix compilers are the ones
# whose C++ runtime has std::thread and std::mutex, which GoogleTest needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# mingw-w64's own strip for the zip's program, never one that a build
# configured before the cross compilers were installed left in the cache
# (the host's /usr/bin/strip).
find_program(MINGW_TARGET_STRIP ${MINGW_TRIPLET}-strip)
set(CMAKE_STRIP ${MINGW_TARGET_STRIP} CACHE FILEPATH "The target's strip" FORCE)

# Link the C, C++ and threads runtimes into the .exe, so that it runs
# without any DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs the Windows binaries under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
