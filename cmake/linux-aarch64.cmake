set(LINUX_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
