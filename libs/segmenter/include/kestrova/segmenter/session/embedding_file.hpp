#pragma once
// The embedding file: "KVEC", version 2, the image geometry, then each tensor's rank, dimensions,
// value count and values, all little-endian.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/segmenter/embeddings.hpp"

namespace kestrova::segmenter::session {

inline constexpr std::string_view kEmbeddingMagic = "KVEC";
inline constexpr std::uint32_t kEmbeddingVersion = 2;
inline constexpr std::size_t kEmbeddingHeaderBytes = 32;

// The whole file, in one buffer reserved at its final size.
std::string serialize_embeddings(const segmenter::engine::Embeddings& embeddings);

// Nothing for a file that is short, of another magic or version, cut inside a record, or that
// can never be decoded (a value count other than the product of the dimensions, a zero image
// size or input side). Every count is checked against the bytes left before anything is
// reserved for it; bytes after the last record are ignored.
std::optional<segmenter::engine::Embeddings> parse_embeddings(std::string_view bytes);

// As parse_embeddings, over the first `size` bytes of an open file, each tensor's values read
// straight into it.
std::optional<segmenter::engine::Embeddings> read_embeddings(int fd, std::uint64_t size);

}  // namespace kestrova::segmenter::session
