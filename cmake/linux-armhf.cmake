set(LINUX_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/linux-common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
