// The embedding disk cache's reader: nothing or embeddings, never holding more values than the
// file has bytes for.
#include <cstddef>
#include <cstdint>

#include "kestrova/segmenter/session/embedding_file.hpp"
#include "support/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = kestrova::fuzz::as_text(data, size);
  auto parsed = kestrova::segmenter::session::parse_embeddings(bytes);
  if (!parsed) return 0;
  std::uint64_t held = 32;
  for (const auto& t : parsed->tensors) held += 8 + 8 * t.shape.size() + 4 * t.data.size();
  if (held > size) kestrova::fuzz::fail("embeddings hold more than the file", std::to_string(held));
  const auto again = kestrova::segmenter::session::serialize_embeddings(*parsed);
  if (again != bytes.substr(0, again.size())) kestrova::fuzz::fail("a read file does not write back the same");
  return 0;
}
