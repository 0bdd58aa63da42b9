/*
 * Turns a stored file back into its plain bytes according to its content coding. decompress()
 * picks the decoder by name, and both decoders run the same loop: grow the output by a chunk,
 * decode into the new space, cut off what stayed unused. Input that ends early, is corrupt or has
 * bytes left after the stream gives an error and no partial output.
 */
#include "kestrova/webview/decompress.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <fmt/format.h>

#include <memory>

namespace kestrova::webview {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::expected<Bytes, std::string> inflate_brotli(std::span<const std::uint8_t> in) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(std::string("brotli: out of memory"));
  Bytes out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + kChunk);
    std::size_t avail_out = kChunk;
    // Computed anew in each pass, since the resize may have moved the buffer.
    std::uint8_t* next_out = out.data() + old;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Keeps only the bytes written: a pass that fills 34464 of the 65536 cuts 31072.
    out.resize(out.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::unexpected(std::string("brotli: trailing bytes after the stream"));
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // All input was handed over at the start, so a wish for more means that the stream was cut
    // short.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected(std::string("brotli: truncated stream"));
    return std::unexpected(fmt::format("brotli: {}", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
}

std::expected<Bytes, std::string> inflate_gzip(std::span<const std::uint8_t> in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("gzip: cannot start inflater"));
  // Set up only after a successful init, so every later return frees the inflater's state.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, &inflateEnd);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  Bytes out;
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + kChunk);
    zs.next_out = out.data() + old;
    zs.avail_out = static_cast<uInt>(kChunk);
    int r = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (r == Z_STREAM_END) {
      // Decoding stops at the end of the first gzip member, so a second one appended to it also
      // counts as trailing bytes.
      if (zs.avail_in != 0) return std::unexpected(std::string("gzip: trailing bytes after the stream"));
      return out;
    }
    if (r == Z_OK) continue;
    // A cut stream first returns Z_OK while input lasts; the next pass can make no progress and
    // ends here.
    if (r == Z_BUF_ERROR && zs.avail_in == 0) return std::unexpected(std::string("gzip: truncated stream"));
    return std::unexpected(fmt::format("gzip: {}", zs.msg != nullptr ? zs.msg : "corrupt stream"));
  }
}

}  // namespace

std::expected<Bytes, std::string> decompress(std::string_view encoding, std::span<const std::uint8_t> stored) {
  if (encoding.empty() || encoding == kEncodingIdentity) return Bytes(stored.begin(), stored.end());
  if (encoding == kEncodingBrotli) return inflate_brotli(stored);
  if (encoding == kEncodingGzip) return inflate_gzip(stored);
  return std::unexpected(fmt::format("unknown content coding \"{}\"", encoding));
}

}  // namespace kestrova::webview
