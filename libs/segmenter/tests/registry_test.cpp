/*
 * Compares the model registry, the licence texts, the install-state queries and the error strings
 * with literal expected values. The install tests look a model up in the registry by id, lay files
 * under a temporary root and then ask the download functions about that root and model. Those
 * files have chosen lengths but no real content, so the install checks here rest on names, sizes
 * and file kind. The tests share no state, and those that touch the disk work in temporary folders
 * of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrova/segmenter/download.hpp"
#include "kestrova/segmenter/error.hpp"
#include "kestrova/segmenter/registry.hpp"
#include "kestrova/segmenter/terms.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::segmenter {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A sparse file of the given length.
void sized_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  // resize_file works on an existing file, so an empty one is created and closed first; growing it
  // then sets the length without writing that many bytes.
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);
}

TEST(Registry, CatalogueInOrderWithItsTotals) {
  struct Row {
    std::string_view id;
    std::uint64_t total;
    std::size_t files;
    bool checksums_known;  // only these two can be installed until the others' digests are published
  } rows[] = {{"sam2.1-hiera-small", 69260358, 4, false},
              {"sam2.1-hiera-base-plus", 108674539, 4, false},
              {"efficientsam-s", 106124065, 2, true},
              {"sam3-tracker-uint8", 538737312, 4, false},
              {"sam3-tracker-fp16", 947233609, 4, true}};
  // Fatal on a mismatch, because the loop below indexes the catalogue by row number and would run
  // past the end of a shorter one.
  ASSERT_EQ(registry::models().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& m = registry::models()[i];
    EXPECT_EQ(m.id, rows[i].id);
    // For the first row the sum is 577473 + 59730848 + 290021 + 8662016 = 69260358, the same sizes
    // that InstalledAndBytesOnDisk lays out as files.
    EXPECT_EQ(m.total_bytes(), rows[i].total) << m.id;
    EXPECT_EQ(m.files.size(), rows[i].files) << m.id;
    EXPECT_EQ(registry::checksums_known(m), rows[i].checksums_known) << m.id;
    // The encoder and decoder names must both match an entry of the file list, otherwise a
    // complete download would still lack a file the model refers to.
    bool has_encoder = false, has_decoder = false;
    for (const auto& f : m.files) {
      has_encoder |= f.name == m.encoder_file;
      has_decoder |= f.name == m.decoder_file;
      // A SHA-256 digest is 32 bytes, so 64 hex digits. Models with checksums_known false must
      // meet this too, so the length cannot tell whether a digest is known.
      EXPECT_EQ(f.sha256.size(), 64u);
      EXPECT_TRUE(f.url.starts_with("https://")) << f.url;
    }
    EXPECT_TRUE(has_encoder && has_decoder) << m.id;
  }
}

TEST(Registry, FindTakesOnlyWholeExactIds) {
  // Compares addresses, not contents: find must return a pointer to the catalogue's own element,
  // which also needs models() to hand out the same storage on every call.
  for (const auto& m : registry::models()) EXPECT_EQ(registry::find(m.id), &m);
  // Near misses that a case-folding, trimming or prefix-matching lookup would accept.
  for (std::string_view id : {"SAM2.1-HIERA-SMALL", " sam2.1-hiera-small", "sam2.1-hiera", "sam2.1-hiera-small ",
                              "efficientsam", ""})
    EXPECT_EQ(registry::find(id), nullptr) << id;
}

TEST(Registry, TermsTexts) {
  EXPECT_TRUE(terms::text(registry::ModelLicense::Mit).starts_with("MIT License\n"));
  EXPECT_TRUE(terms::text(registry::ModelLicense::SamLicense).starts_with("SAM License\nLast Updated: November 19, 2025\n"));
  EXPECT_EQ(terms::license_name(registry::ModelLicense::SamLicense), "SAM License (Meta)");
  EXPECT_EQ(terms::license_name(registry::ModelLicense::Mit), "MIT");
}

TEST(InstalledFiles, InstalledAndBytesOnDisk) {
  const auto& model = *registry::find("sam2.1-hiera-small");
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::string, std::uint64_t>> files;  // name (".part" allowed) -> size
    bool installed;
    std::uint64_t bytes;
  } cases[] = {
      {"nothing", {}, false, 0},
      {"exact sizes",
       {{"vision_encoder_uint8.onnx", 577473},
        {"vision_encoder_uint8.onnx_data", 59730848},
        {"prompt_encoder_mask_decoder_uint8.onnx", 290021},
        {"prompt_encoder_mask_decoder_uint8.onnx_data", 8662016}},
       true,
       69260358},
      {"one byte short",
       {{"vision_encoder_uint8.onnx", 577473},
        {"vision_encoder_uint8.onnx_data", 59730847},
        {"prompt_encoder_mask_decoder_uint8.onnx", 290021},
        {"prompt_encoder_mask_decoder_uint8.onnx_data", 8662016}},
       false,
       69260357},
      {"a lone partial file", {{"vision_encoder_uint8.onnx_data.part", 1000}}, false, 1000},
      {"a final file beside its partial file",
       {{"vision_encoder_uint8.onnx", 577473}, {"vision_encoder_uint8.onnx.part", 10}},
       false,
       577483},
  };
  // A fresh root per case keeps the files of one row out of the next. installed_bytes adds up
  // partial files as well, 577473 + 10 = 577483, and gives 0 when the model folder does not exist.
  // is_installed wants the full set at exact sizes: one byte less in the encoder's data file is
  // enough for false.
  for (const Case& c : cases) {
    TempDir root;
    for (const auto& [name, size] : c.files) sized_file(root / "sam2.1-hiera-small" / name, size);
    EXPECT_EQ(download::is_installed(root.path(), model), c.installed) << c.what;
    EXPECT_EQ(download::installed_bytes(root.path(), model), c.bytes) << c.what;
  }
}

TEST(InstalledFiles, FolderWhereAFileShouldBeIsNotInstalled) {
  const auto& model = *registry::find("efficientsam-s");
  TempDir root;
  sized_file(root / "efficientsam-s" / "efficientsam_s_encoder.onnx", 89558337);
  // A directory takes the decoder's name, so a check for mere existence would count the file as
  // present.
  fs::create_directories(root / "efficientsam-s" / "efficientsam_s_decoder.onnx");
  EXPECT_FALSE(download::is_installed(root.path(), model));
}

TEST(InstalledFiles, HexKeepsLeadingZeros) {
  std::array<std::uint8_t, 32> digest{};
  // The first byte must print as 0a and the zero bytes as 00; without padding to two digits the
  // text would begin with a lone a and fall short of 64 characters.
  digest[0] = 0x0a;
  digest[31] = 0xff;
  const std::string text = download::hex(digest);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_TRUE(text.starts_with("0a00")) << text;
  EXPECT_TRUE(text.ends_with("00ff")) << text;
}

TEST(InstalledFiles, RemoveNeverDownloadedAndWithPartialFiles) {
  TempDir root;
  // Removing a model whose folder does not exist is a success and must not create anything under
  // the root.
  EXPECT_TRUE(download::remove(root.path(), "sam2.1-hiera-small").has_value());
  EXPECT_TRUE(fs::is_empty(root.path()));
  sized_file(root / "sam2.1-hiera-small" / "vision_encoder_uint8.onnx_data.part", 1000);
  sized_file(root / "sam2.1-hiera-small" / "vision_encoder_uint8.onnx", 577473);
  ASSERT_TRUE(download::remove(root.path(), "sam2.1-hiera-small").has_value());
  EXPECT_FALSE(fs::exists(root / "sam2.1-hiera-small"));
}

TEST(InstalledFiles, RemoveRefusesIdsThatLeaveTheModelsRoot) {
  TempDir top;
  // The root sits one level below the temporary folder, so an id such as .. would resolve to a
  // folder that holds something to lose, the file outside.
  const fs::path root = top / "models";
  sized_file(root / "keep" / "f", 1);
  sized_file(top / "outside", 1);
  // The last id is built with an explicit length of 3, since the plain constructor would stop at
  // the zero byte and give the ordinary name x.
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("a/../.."),
                         std::string("keep/f"), std::string("a\\b"), std::string("x\0y", 3)}) {
    auto r = download::remove(root, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().code(), "segmenter.io_failed");
    EXPECT_TRUE(r.error().message().ends_with(": not a model folder")) << r.error().message();
  }
  EXPECT_TRUE(fs::exists(root / "keep" / "f"));
  EXPECT_TRUE(fs::exists(top / "outside"));
}

TEST(Errors, CodesAndTexts) {
  using namespace error;
  // Argument order and text order can differ: SizeMismatch takes the expected 512 before the
  // actual 100 but prints the actual size first, and ModelSignatureMismatch takes the type this
  // build sends before the one found in the model file and prints them the other way round.
  struct Case {
    SegmenterError e;
    std::string_view code;
    std::string_view message;
  } cases[] = {
      {UnknownModel{"x"}, "segmenter.unknown_model", "unknown model id: x"},
      {ModelNotInstalled{"x"}, "segmenter.model_not_installed", "model x is not installed"},
      {LicenseNotAccepted{"x"}, "segmenter.license_not_accepted", "the licence for x has not been accepted"},
      {DownloadFailed{"a.onnx", "timeout"}, "segmenter.download_failed", "download of a.onnx failed: timeout"},
      {ChecksumMismatch{"a.onnx", "aa", "bb"}, "segmenter.checksum_mismatch",
       "a.onnx did not match its expected checksum (expected aa, got bb) \u2014 the download was corrupted or the "
       "file was tampered with"},
      {SizeMismatch{"a.onnx", 512, 100}, "segmenter.size_mismatch", "a.onnx was 100 bytes but 512 were expected"},
      {Cancelled{}, "segmenter.cancelled", "cancelled"},
      {SegmenterError::io("/m/x", "denied"), "segmenter.io_failed", "failed to read or write /m/x: denied"},
      {ImageDecodeFailed{"/i.png", "bad"}, "segmenter.image_decode_failed", "failed to decode image /i.png: bad"},
      {ModelSignatureMismatch{"m", "input_labels", "tensor(int64)", "tensor(float)"},
       "segmenter.model_signature_mismatch",
       "m: input_labels is tensor(float) in the model file, but this build sends tensor(int64) \u2014 the model does "
       "not match the family it is registered under"},
      {InferenceFailed{"decoder returned an empty mask"}, "segmenter.inference_failed",
       "inference failed: decoder returned an empty mask"},
      {NoProvider{"CPU: encoder: x"}, "segmenter.no_provider",
       "no execution provider could be initialised: CPU: encoder: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.message(), c.message);
  }
}

}  // namespace
}  // namespace kestrova::segmenter
