#!/usr/bin/env bash
# Builds the libFuzzer targets into the given directory, and the seed archives of the two zip
# targets into its seeds/zip (made by zip_seeds.cpp). The project compiles with GCC, which has no
# libFuzzer, so the few sources each target needs are compiled here with clang (16 or later:
# older clang cannot compile the standard library's std::expected). How to run each target:
# fuzz/README.md.
#
#   fuzz/build.sh <output directory>
set -euo pipefail
out=${1:?usage: fuzz/build.sh <output directory>}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"

cxx=""
for candidate in "${CXX_FUZZ:-}" clang++-19 clang++-18 clang++-17 clang++-16; do
  if [[ -n "$candidate" ]] && command -v "$candidate" >/dev/null; then
    cxx=$candidate
    break
  fi
done
if [[ -z "$cxx" ]]; then
  echo "fuzz/build.sh: needs clang++ 16 or later (scripts/setup installs clang-16)" >&2
  exit 1
fi

# The product header that CMake generates, made here from its template: the names it holds are
# what the extractor needs; the settings (web host, version, keys) stay empty.
mkdir -p "$out/generated/vaelmoor"
sed -e 's/@VAELMOOR_RELEASE_KEY_COUNT@/0/' -e 's/@[A-Z_]*@//g' "$root/cmake/product.h.in" \
  >"$out/generated/vaelmoor/product.h"

# libstdc++ offers std::expected only where the compiler announces C++20 concepts in full;
# clang implements what <expected> uses but announces an older level.
flags=(-std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -D__cpp_concepts=202002L -Wno-macro-redefined -I"$root/src" -I"$out/generated"
  $(pkg-config --cflags libzip libcurl fmt))
base="$root/src/base"
updater="$root/src/updater"

"$cxx" "${flags[@]}" -o "$out/manifest_fuzzer" "$root/fuzz/manifest_fuzzer.cpp" \
  "$updater/manifest.cpp" "$base/http.cpp" "$base/transfer_guard.cpp" "$base/duration.cpp" \
  "$base/curl_support.cpp" "$base/error.cpp" "$base/json_keys.cpp" "$base/json_reader.cpp" \
  "$base/text.cpp" "$base/transport.cpp" "$base/rate_limit.cpp" \
  $(pkg-config --libs libcurl fmt) &
manifest=$!
"$cxx" "${flags[@]}" -o "$out/extract_fuzzer" "$root/fuzz/extract_fuzzer.cpp" \
  "$updater/extract.cpp" "$updater/verify.cpp" "$base/zip.cpp" \
  "$base/zip_directory.cpp" "$base/files.cpp" "$base/paths.cpp" "$base/error.cpp" \
  "$base/inflate.cpp" "$base/parallel.cpp" "$base/sha256.cpp" "$base/files_linux.cpp" \
  "$base/paths_linux.cpp" "$base/work_folder_linux.cpp" "$base/text.cpp" \
  $(pkg-config --libs libzip libisal libcrypto fmt) &
extract=$!
# Two compilations at a time.
wait "$manifest"
"$cxx" "${flags[@]}" -pthread -o "$out/directory_fuzzer" "$root/fuzz/directory_fuzzer.cpp" \
  "$updater/range_fetch.cpp" "$updater/window_fetch.cpp" "$updater/connection_ramp.cpp" \
  "$base/zip_directory.cpp" "$base/files.cpp" "$base/paths.cpp" \
  "$base/error.cpp" "$base/files_linux.cpp" "$base/paths_linux.cpp" "$base/sha256.cpp" \
  "$base/text.cpp" \
  $(pkg-config --libs libcrypto fmt) &
directory=$!
wait "$extract"
"$cxx" "${flags[@]}" $(pkg-config --cflags libsodium) -o "$out/signature_fuzzer" \
  "$root/fuzz/signature_fuzzer.cpp" "$base/signature.cpp" "$base/error.cpp" "$base/text.cpp" \
  $(pkg-config --libs libsodium fmt) &
signature=$!
wait "$directory"
"$cxx" "${flags[@]}" -o "$out/chunk_index_fuzzer" "$root/fuzz/chunk_index_fuzzer.cpp" \
  "$updater/chunk_index.cpp" "$base/content_chunker.cpp" "$base/sha256.cpp" "$base/files.cpp" \
  "$base/files_linux.cpp" "$base/paths.cpp" "$base/paths_linux.cpp" "$base/error.cpp" \
  "$base/text.cpp" \
  $(pkg-config --libs libcrypto fmt) &
chunkindex=$!
"$cxx" -std=c++2b -O1 -D__cpp_concepts=202002L -Wno-macro-redefined -o "$out/zip_seeds" \
  "$root/fuzz/zip_seeds.cpp" $(pkg-config --libs zlib)
rm -rf "$out/seeds/zip"
"$out/zip_seeds" "$out/seeds/zip"
wait "$signature"
wait "$chunkindex"
echo "fuzz targets in $out: manifest_fuzzer extract_fuzzer directory_fuzzer signature_fuzzer" \
  "chunk_index_fuzzer"
echo "zip seeds in $out/seeds/zip; how to run each target: fuzz/README.md"
