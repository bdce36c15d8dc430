# Third-party libraries, all from Debian packages (scripts/packages lists them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(Boost REQUIRED COMPONENTS regex)

pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(LWS REQUIRED IMPORTED_TARGET libwebsockets)

# Every program and test allocates through jemalloc: a transfer's threads hand each other their buffers, and glibc's
# allocator makes each free of another thread's block wait for that thread's heap. A sanitizer build keeps the
# sanitizer's own allocator; a build where the package is missing keeps the C library's.
if(NOT KYV_SANITIZE)
  pkg_check_modules(JEMALLOC IMPORTED_TARGET jemalloc)
  if(JEMALLOC_FOUND)
    link_libraries(PkgConfig::JEMALLOC)
    # The programs' common start sets the allocator's options at run time (src/cli/common).
    set(KYV_JEMALLOC_DEFINITION KYV_JEMALLOC)
  endif()
endif()
