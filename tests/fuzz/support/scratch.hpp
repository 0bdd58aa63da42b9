#pragma once
// What the drivers share: a scratch folder of this process for the files a reader opens, and a
// loud stop for a property that does not hold (the fuzzer counts the abort as a crash).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova::fuzz {

// An empty folder of this process, emptied again at every call; removed at exit. Under
// $KESTROVA_FUZZ_TMP when set, else the system's temporary folder.
const std::filesystem::path& fresh_folder();

// Writes `bytes` to `path`, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);

[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace kestrova::fuzz
