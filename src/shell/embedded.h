#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vm::shell {

// One file compiled into the program: its path below the embedded directory ("assets/app.js",
// always "/"-separated), its MIME type and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view mimeType;
  std::span<const std::byte> bytes;
};

// A directory of files compiled into the program (see vm_embed_directory in embed.cmake).
class EmbeddedFiles {
 public:
  constexpr explicit EmbeddedFiles(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file at `path` (a leading "/" is ignored), or null.
  const EmbeddedFile* find(std::string_view path) const;

  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace vm::shell
