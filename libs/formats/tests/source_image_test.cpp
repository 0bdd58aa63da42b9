// An exporter's copy of one source image: copied, left out with its warning when the source cannot
// be read, or failed (the export stops) when the copy cannot be written or the fault point fails.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "kestrova/formats/source_image.hpp"
#include "kestrova/platform/fault_injection.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::formats {
namespace {

namespace fs = std::filesystem;
namespace fault = platform::fault::testing;

TEST(SourceImageCopyOrSkip, CopiesSkipsWithAWarningOrFails) {
  test_support::TempDir dir;
  const fs::path root = dir / "dataset";
  fs::create_directories(root / "images/sub");
  fs::create_directories(dir / "out");
  std::ofstream(root / "images/a.jpg", std::ios::binary) << "bytes";
  std::ofstream(dir / "outside.jpg", std::ios::binary) << "secret";
  fs::create_symlink(dir / "outside.jpg", root / "images/link.jpg");
  struct Case {
    const char* source;
    const char* destination;
    bool fault;
    std::expected<bool, int> answer;
    const char* warning;  // none when empty
  };
  const Case cases[] = {
      {"a.jpg", "out/a.jpg", false, true, ""},
      {"gone.jpg", "out/gone.jpg", false, false,
       "image file could not be read (No such file or directory (os error 2)); skipped"},
      {"sub", "out/sub.jpg", false, false, "image file could not be read (Is a directory (os error 21)); skipped"},
      {"a.jpg", "out/missing/a.jpg", false, std::unexpected(ENOENT), ""},
      {"a.jpg", "out/faulted.jpg", true, std::unexpected(EIO), ""},
  };
  for (const Case& c : cases) {
    std::vector<diagnostics::ImportDiagnostic> warnings;
    if (c.fault) fault::arm(fault::Action::FailWithIoError, 1);
    const auto answer = source_image::copy_or_skip(root, root / "images" / c.source, dir / c.destination,
                                                   std::string("images/") + c.source, warnings);
    fault::disarm();
    EXPECT_EQ(answer, c.answer) << c.source << " to " << c.destination;
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << c.source;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.source;
    EXPECT_EQ(warnings[0].file, std::string("images/") + c.source);
    EXPECT_EQ(warnings[0].message, c.warning);
    EXPECT_FALSE(fs::exists(dir / c.destination)) << c.source;
  }
  std::ifstream copied(dir / "out/a.jpg", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(copied)), {}), "bytes");
  // A link out of the dataset's folder is never followed: left out like an unreadable file.
  std::vector<diagnostics::ImportDiagnostic> warnings;
  EXPECT_EQ(source_image::copy_or_skip(root, root / "images/link.jpg", dir / "out/link.jpg", "images/link.jpg", warnings),
            false);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "out/link.jpg"));
}

}  // namespace
}  // namespace kestrova::formats
