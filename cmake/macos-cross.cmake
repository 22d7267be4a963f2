# Cross-builds the library for macOS on Linux against Apple's SDK, with
# Debian's clang and lld (ld64.lld). Nothing of it runs here: the build shows
# that the code compiles, links and exports what it should for macOS.
#
#   cmake --preset macos-x86_64 [-DVELKOR_APPLE_SDK=/path/to/MacOSX11.3.sdk]   (or macos-arm64)
#   cmake -S . -B build/macos-x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake \
#         -DCMAKE_OSX_ARCHITECTURES=x86_64 [-DVELKOR_APPLE_SDK=/path/to/MacOSX11.3.sdk]
#
# The SDK comes from VELKOR_APPLE_SDK (a CMake or environment variable), by
# default ../shared/apple-sdk/MacOSX11.3.sdk beside the source tree. One
# architecture per build tree (x86_64 or arm64); scripts/macos-cross.sh joins
# the two into a universal library.
set(CMAKE_SYSTEM_NAME Darwin)

if(NOT VELKOR_APPLE_SDK AND DEFINED ENV{VELKOR_APPLE_SDK})
  set(VELKOR_APPLE_SDK "$ENV{VELKOR_APPLE_SDK}")
endif()
if(NOT VELKOR_APPLE_SDK)
  get_filename_component(VELKOR_APPLE_SDK "${CMAKE_CURRENT_LIST_DIR}/../../shared/apple-sdk/MacOSX11.3.sdk" ABSOLUTE)
endif()
if(NOT IS_DIRECTORY "${VELKOR_APPLE_SDK}/System/Library/Frameworks/CoreMIDI.framework")
  message(FATAL_ERROR "no macOS SDK at ${VELKOR_APPLE_SDK}: set VELKOR_APPLE_SDK to a MacOSX*.sdk folder")
endif()
set(VELKOR_APPLE_SDK "${VELKOR_APPLE_SDK}" CACHE PATH "The macOS SDK to build against")
set(CMAKE_OSX_SYSROOT "${VELKOR_APPLE_SDK}" CACHE PATH "" FORCE)

# A copy of the SDK that lost its symbolic links has each framework's
# Headers as a small file naming Versions/Current/Headers, which the compiler
# cannot follow. For those frameworks a folder of links in the build tree
# leads to the headers by their <Framework/Header.h> names.
set(velkor_framework_links "${CMAKE_BINARY_DIR}/apple-sdk-headers")
foreach(framework CoreMIDI CoreFoundation CoreServices)
  set(framework_dir "${VELKOR_APPLE_SDK}/System/Library/Frameworks/${framework}.framework")
  if(NOT IS_DIRECTORY "${framework_dir}/Headers" AND IS_DIRECTORY "${framework_dir}/Versions/A/Headers")
    file(MAKE_DIRECTORY "${velkor_framework_links}")
    file(CREATE_LINK "${framework_dir}/Versions/A/Headers" "${velkor_framework_links}/${framework}" SYMBOLIC)
    set(velkor_framework_flags "-isystem ${velkor_framework_links}")
  endif()
endforeach()

if(NOT CMAKE_OSX_ARCHITECTURES)
  set(CMAKE_OSX_ARCHITECTURES x86_64)
endif()
list(LENGTH CMAKE_OSX_ARCHITECTURES velkor_arch_count)
if(NOT velkor_arch_count EQUAL 1)
  message(FATAL_ERROR "one architecture per cross-build (x86_64 or arm64), not ${CMAKE_OSX_ARCHITECTURES}")
endif()
# The oldest systems each architecture's Macs run that the SDK still serves.
if(CMAKE_OSX_ARCHITECTURES STREQUAL "arm64")
  set(velkor_triple arm64-apple-macos11.0)
  set(CMAKE_SYSTEM_PROCESSOR arm64)
  set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "" FORCE)
elseif(CMAKE_OSX_ARCHITECTURES STREQUAL "x86_64")
  set(velkor_triple x86_64-apple-macos10.13)
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(CMAKE_OSX_DEPLOYMENT_TARGET 10.13 CACHE STRING "" FORCE)
else()
  message(FATAL_ERROR "CMAKE_OSX_ARCHITECTURES must be x86_64 or arm64")
endif()

find_program(VELKOR_CLANG NAMES clang clang-14 REQUIRED)
find_program(VELKOR_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(VELKOR_LD64 NAMES ld64.lld ld64.lld-14 REQUIRED)
set(CMAKE_C_COMPILER "${VELKOR_CLANG}")
set(CMAKE_CXX_COMPILER "${VELKOR_CLANGXX}")
set(CMAKE_C_COMPILER_TARGET ${velkor_triple})
set(CMAKE_CXX_COMPILER_TARGET ${velkor_triple})
set(CMAKE_C_FLAGS_INIT "${velkor_framework_flags}")
set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++ ${velkor_framework_flags}")
# clang asks a linker of version 520 or later for -platform_version, which
# ld64.lld requires.
set(velkor_link_flags "-fuse-ld=${VELKOR_LD64} -mlinker-version=609")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${velkor_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${velkor_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${velkor_link_flags}")

find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)

# Programs (javac, jar) come from this machine, libraries from the SDK only.
set(CMAKE_FIND_ROOT_PATH "${VELKOR_APPLE_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
# Headers from the SDK first; find_jar looks for files too, on this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKOR_APPLE_SDK)
