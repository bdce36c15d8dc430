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
