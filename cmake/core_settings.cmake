# The settings of every build of the program's own code, in one place for
# the projects that compile it: the program's (CMakeLists.txt, which the
# benchmark's build includes) and the fuzzers' (tests/fuzz), which is a
# project of its own because libFuzzer needs clang.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# Warnings for the project's own code only: GoogleTest is built from source
# with the same compiler and is not ours to fix.
set(THREAD_DEMO_WARNING_FLAGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)

# mingw-w64's C++ runtime maps printf onto its own C99 formatter, which the
# compiler checks as gnu_printf; elsewhere the archetype is plain printf.
# The core's message writer names it in its format attribute (message.h).
if(WIN32)
    set(MESSAGE_PRINTF_ARCHETYPE gnu_printf)
else()
    set(MESSAGE_PRINTF_ARCHETYPE printf)
endif()

# The program and the benchmark's launcher need nothing of the C++ runtime
# but operator new; linked statically, that is a few pages of the
# executable instead of libstdc++, libm and libgcc_s loaded whole, which
# more than doubled the resident memory. (The Windows toolchains link
# everything statically anyway.) The sanitizer builds keep the shared
# runtime their interceptors expect.
if(NOT WIN32 AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    set(THREAD_DEMO_STATIC_RUNTIME -static-libstdc++ -static-libgcc)
else()
    set(THREAD_DEMO_STATIC_RUNTIME "")
endif()
