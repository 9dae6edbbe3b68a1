set(LINUX_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)

# A 64-bit x86 kernel runs 32-bit x86 programs itself when it has IA32
# emulation (the distributions' kernels do, unless booted with
# ia32_emulation=0); the tests then run natively, against the kernel's own
# 32-bit system calls, which qemu-i386 would replace with its translation
# onto the 64-bit ones. Elsewhere they run under qemu-i386. A static
# program that only returns tells which; the answer is cached.
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile AND NOT DEFINED LINUX_I386_RUNS_NATIVELY)
    set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/i386-probe)
    file(WRITE ${probe}.c "int main(void) { return 0; }\n")
    execute_process(COMMAND ${CMAKE_C_COMPILER} -static -o ${probe} ${probe}.c
        RESULT_VARIABLE built OUTPUT_QUIET ERROR_QUIET)
    set(native OFF)
    if(built EQUAL 0)
        execute_process(COMMAND ${probe} RESULT_VARIABLE ran OUTPUT_QUIET ERROR_QUIET)
        if(ran EQUAL 0)
            set(native ON)
        endif()
    endif()
    set(LINUX_I386_RUNS_NATIVELY ${native} CACHE BOOL
        "The kernel runs 32-bit x86 programs, so the tests need no emulator")
endif()
if(NOT LINUX_I386_RUNS_NATIVELY)
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
endif()
