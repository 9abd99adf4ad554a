# Prints the emulator command of cmake/toolchain-ARCH.cmake, its words
# separated by blanks:  cmake -DARCH=arm64 -P cmake/emulator.cmake
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-${ARCH}.cmake)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " words)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${words}")
