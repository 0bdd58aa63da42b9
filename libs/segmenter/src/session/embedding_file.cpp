/*
 * Turns embeddings into one byte string and back. A fixed header is followed by one record per
 * tensor: rank, dimensions, value count, then the raw floats. The same parser runs over bytes in
 * memory or over an open file, through two source classes that each track their own position and
 * how much is left. Lengths read from the input are checked against what is left before memory is
 * sized by them.
 */
#include "kestrova/segmenter/session/embedding_file.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "kestrova/platform/fd_io.hpp"
#include "kestrova/platform/huge_pages.hpp"

namespace kestrova::segmenter::session {
namespace {

// Numbers are copied as they lie in memory, with no byte swapping in either direction.
static_assert(std::endian::native == std::endian::little, "the embedding file is written in native order");

// Appends the value's raw bytes without padding, so later fields may start at any offset; the
// readers copy with memcpy or pread for that reason.
template <class T>
void put(std::string& out, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.append(raw, sizeof(T));
}

// The file's bytes in memory.
class ByteSource {
 public:
  explicit ByteSource(std::string_view bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - at_; }
  template <class T>
  std::optional<T> take() {
    if (left() < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  // The next n values (n * 4 bytes are left, at any byte) into `out`.
  bool values(std::size_t n, segmenter::engine::Tensor::Values& out) {
    platform::memory::reserve_huge(out, n);
    out.resize(n);
    std::memcpy(out.data(), bytes_.data() + at_, n * sizeof(float));
    at_ += n * sizeof(float);
    // Cannot fail here; the result matches FileSource::values, where a read can.
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The file itself: the values are read straight into their tensor, with no copy of the whole
// file in between.
class FileSource {
 public:
  // The size is the caller's figure. If the file turns out shorter, the read comes back short and
  // fails.
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::size_t left() const { return static_cast<std::size_t>(size_ - at_); }
  template <class T>
  std::optional<T> take() {
    if (left() < sizeof(T)) return std::nullopt;
    T value;
    if (!read(&value, sizeof(T))) return std::nullopt;
    return value;
  }
  bool values(std::size_t n, segmenter::engine::Tensor::Values& out) {
    platform::memory::reserve_huge(out, n);
    out.resize(n);
    return read(out.data(), n * sizeof(float));
  }

 private:
  // Reads at an explicit offset, so the descriptor's own position plays no part. at_ moves only
  // after a full read.
  bool read(void* into, std::size_t n) {
    auto got = platform::fd_io::pread_full(fd_, at_, std::span(static_cast<std::byte*>(into), n));
    if (!got || *got != n) return false;
    at_ += n;
    return true;
  }
  int fd_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
};

// The product of the dimensions, or nothing when one is negative or it passes `limit`.
std::optional<std::uint64_t> element_product(const std::vector<std::int64_t>& shape, std::uint64_t limit) {
  // An empty shape gives 1, the count of a scalar.
  std::uint64_t product = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return std::nullopt;
    const auto u = static_cast<std::uint64_t>(d);
    // Dividing before multiplying keeps the product from overflowing. With a limit of 4294967295
    // and the shape 65536 x 65536, the second step finds 65536 > 65535 and gives nothing. A zero
    // dimension skips the division.
    if (u != 0 && product > limit / u) return std::nullopt;
    product *= u;
  }
  return product;
}

}  // namespace

std::string serialize_embeddings(const segmenter::engine::Embeddings& e) {
  std::size_t size = kEmbeddingHeaderBytes;
  // The first 8 bytes are the rank and the value count, 4 each. A tensor of 1 x 256 x 64 x 64
  // takes 8 + 32 + 4194304 = 4194344 bytes. The sum only sizes the reservation, so it has to
  // follow any change to the layout.
  for (const auto& t : e.tensors) size += 8 + 8 * t.shape.size() + 4 * t.data.size();
  std::string out;
  out.reserve(size);
  out.append(kEmbeddingMagic);
  put<std::uint32_t>(out, kEmbeddingVersion);
  put<std::uint32_t>(out, e.image_width);
  put<std::uint32_t>(out, e.image_height);
  put<float>(out, e.scaled_width);
  put<float>(out, e.scaled_height);
  put<std::uint32_t>(out, e.input_side);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(e.tensors.size()));
  for (const auto& t : e.tensors) {
    put<std::uint32_t>(out, static_cast<std::uint32_t>(t.shape.size()));
    for (std::int64_t d : t.shape) put<std::int64_t>(out, d);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(t.data.size()));
    if (!t.data.empty()) out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float));
  }
  return out;
}

namespace {

template <class Source>
std::optional<segmenter::engine::Embeddings> parse_from(Source& in) {
  if (in.left() < kEmbeddingHeaderBytes) return std::nullopt;
  const auto magic = in.template take<std::array<char, 4>>();
  if (!magic || std::string_view(magic->data(), 4) != kEmbeddingMagic) return std::nullopt;
  // An empty optional is unequal to any version, so a failed read is refused here too.
  if (in.template take<std::uint32_t>() != kEmbeddingVersion) return std::nullopt;
  segmenter::engine::Embeddings e;
  e.image_width = *in.template take<std::uint32_t>();
  e.image_height = *in.template take<std::uint32_t>();
  e.scaled_width = *in.template take<float>();
  e.scaled_height = *in.template take<float>();
  e.input_side = *in.template take<std::uint32_t>();
  const std::uint32_t count = *in.template take<std::uint32_t>();
  if (e.image_width == 0 || e.image_height == 0 || e.input_side == 0) return std::nullopt;
  // Each record takes at least 8 bytes: a count beyond that is cut short.
  if (count > in.left() / 8) return std::nullopt;
  e.tensors.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto rank = in.template take<std::uint32_t>();
    // Each dimension takes 8 bytes, which bounds the resize below: 100 bytes left allow a rank of
    // 12 at most.
    if (!rank || *rank > in.left() / 8) return std::nullopt;
    segmenter::engine::Tensor t;
    t.shape.resize(*rank);
    for (std::int64_t& d : t.shape) {
      const auto dimension = in.template take<std::int64_t>();
      if (!dimension) return std::nullopt;
      d = *dimension;
    }
    auto n = in.template take<std::uint32_t>();
    // The same bound for the values, at 4 bytes each, before room is made for them.
    if (!n || *n > in.left() / 4) return std::nullopt;
    // The shape must account for exactly n values: 2 x 3 passes with 6 and fails with 5. A refused
    // product is an empty optional, which is unequal as well. A count of 0 therefore needs a zero
    // dimension.
    if (element_product(t.shape, std::numeric_limits<std::uint32_t>::max()) != std::uint64_t{*n}) return std::nullopt;
    if (*n != 0 && !in.values(*n, t.data)) return std::nullopt;
    e.tensors.push_back(std::move(t));
  }
  // Bytes after the last record are not looked at.
  return e;
}

}  // namespace

std::optional<segmenter::engine::Embeddings> parse_embeddings(std::string_view bytes) {
  ByteSource in(bytes);
  return parse_from(in);
}

std::optional<segmenter::engine::Embeddings> read_embeddings(int fd, std::uint64_t size) {
  FileSource in(fd, size);
  return parse_from(in);
}

}  // namespace kestrova::segmenter::session
