# Cross-builds the library for 64-bit ARM Linux with Debian's
# aarch64-linux-gnu toolchain (g++-aarch64-linux-gnu).
#
#   cmake --preset linux-aarch64
#   cmake -S . -B build/linux-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-aarch64.cmake
#
# The library opens libjack and libasound at run time and uses only their
# headers, which are the same for every processor: they come from this
# machine's /usr/include (libjack-jackd2-dev, libasound2-dev) through a folder
# of links that holds those two and nothing else, so that no header of this
# machine's C library gets in.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(velkor_header_links "${CMAKE_BINARY_DIR}/host-headers")
foreach(package jack alsa)
  if(IS_DIRECTORY "/usr/include/${package}" AND NOT EXISTS "${velkor_header_links}/${package}")
    file(MAKE_DIRECTORY "${velkor_header_links}")
    file(CREATE_LINK "/usr/include/${package}" "${velkor_header_links}/${package}" SYMBOLIC)
  endif()
endforeach()
set(CMAKE_C_FLAGS_INIT "-isystem ${velkor_header_links}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${velkor_header_links}")
set(JACK_INCLUDE_DIR "${velkor_header_links}" CACHE PATH "JACK's headers")
set(ALSA_INCLUDE_DIR "${velkor_header_links}" CACHE PATH "ALSA's headers")

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
