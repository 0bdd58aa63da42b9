#pragma once
// A walk over a DICOM file's element headers that checks every declared value length against the
// bytes the file still holds. GDCM allocates a value's declared length before reading it, so
// without this a file of a few hundred bytes can make it ask for 4 GiB.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova::image_engine::scientific::detail {

enum class DicomScan : std::uint8_t {
  // Up to, not including, top-level Pixel Data: what a header read parses.
  Header,
  // Every element, Pixel Data and what follows it included.
  Whole,
};

// What is wrong when some element claims more bytes than follow it, or sequences nest deeper
// than any real file does; none otherwise. A file whose layout the walk cannot follow (a deflated
// data set, a broken sequence) passes: GDCM refuses it by itself.
std::optional<std::string> dicom_length_misfit(int fd, std::uint64_t file_size, DicomScan scan);

}  // namespace kestrova::image_engine::scientific::detail
