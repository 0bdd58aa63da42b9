#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it afterwards.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::project_store::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view part) const { return path_ / part; }

 private:
  std::filesystem::path path_;
};

std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);  // creates parents
// Names of the entries of `folder`, sorted.
std::vector<std::string> list_names(const std::filesystem::path& folder);

}  // namespace kestrova::project_store::testing
