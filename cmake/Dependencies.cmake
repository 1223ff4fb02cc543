find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# Deflate decoding for the extractor: measured faster than zlib and libdeflate at fixed memory.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# Ed25519 and BLAKE2b for the release signatures.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

if(VAELMOOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The desktop shell is only needed by the launcher itself; the engine and the updater build without it.
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
