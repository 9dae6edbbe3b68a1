# The portable core: the dialogue, launch and placement (demo/), the
# processor count (processors/) and the lookup of a kernel entry by name
# (platform/kernel_entry.*), which reach the system only through
# platform/platform.h. One list for every build that compiles it: the
# program, the tests of the core on the fake platform layer, and the
# fuzzers, which compile it with their own instrumentation (a core built
# without it would leave libFuzzer blind).
set(THREAD_DEMO_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
set(THREAD_DEMO_CORE_SOURCES
    ${THREAD_DEMO_ROOT}/demo/count_reader.cpp
    ${THREAD_DEMO_ROOT}/demo/message.cpp
    ${THREAD_DEMO_ROOT}/demo/placement.cpp
    ${THREAD_DEMO_ROOT}/demo/run_sequence.cpp
    ${THREAD_DEMO_ROOT}/demo/worker.cpp
    ${THREAD_DEMO_ROOT}/platform/kernel_entry.cpp
    ${THREAD_DEMO_ROOT}/processors/logical_processors.cpp
    ${THREAD_DEMO_ROOT}/processors/processor_layout.cpp
    ${THREAD_DEMO_ROOT}/processors/processor_records.cpp)
set(THREAD_DEMO_CORE_INCLUDES ${THREAD_DEMO_ROOT}/demo ${THREAD_DEMO_ROOT}/processors)
# Where the platform header and the declarations for builds without
# windows.h (the Linux layer's and the fake layer's) stand.
set(THREAD_DEMO_PLATFORM_DIR ${THREAD_DEMO_ROOT}/platform)
