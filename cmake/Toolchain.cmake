# Compiler switches shared by every target: strict warnings, ccache and lld when present.
find_program(KYV_CCACHE ccache)
if(KYV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KYV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KYV_CCACHE})
endif()

# lld rather than mold: mold 1.10 can start a program's read-only-after-relocation range on a thread-local section
# that ends the page before the writable segment, a page the program does not map, and the program then fails to
# load ("cannot apply additional memory protection after relocation").
find_program(KYV_LLD ld.lld)
if(KYV_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(KYV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

set(KYV_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(KYV_SANITIZE)
  add_compile_options(-fsanitize=${KYV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KYV_SANITIZE})
  # Every instrumented global carries a descriptor full of pointers; a position-dependent link resolves them at link
  # time instead of leaving a dynamic relocation for each, which makes each program about a quarter smaller.
  if(KYV_SANITIZE MATCHES "address")
    add_link_options(-no-pie)
    # Optimised under ASan, GCC's flow analysis takes the instrumented moves of an optional's string for reads of
    # uninitialised memory; the release build holds that warning.
    list(APPEND KYV_WARNINGS -Wno-maybe-uninitialized)
  endif()
  # Debug information is most of a sanitizer build's size (a test program is over 100 MB without this); compressed
  # in objects and programs alike, the build takes about a third of the disk, and reports still name file and line.
  if(NOT KYV_FUZZ)
    add_compile_options(-gz)
    add_link_options(-gz -Wl,--compress-debug-sections=zlib)
  endif()
endif()

# The fuzz build instruments every library for libFuzzer's coverage; only the targets of tests/fuzz link the fuzzer.
if(KYV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KYV_FUZZ needs clang (scripts/fuzz configures clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # The release and sanitizer builds hold the warnings; clang's own extra ones are shown here but stop nothing.
  list(APPEND KYV_WARNINGS -Wno-error)
endif()
