#pragma once
// The memory cache of image embeddings: least recently used entries go first once the cache
// holds more than its byte budget, but the last entry always stays.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kestrova/domain/ids.hpp"
#include "kestrova/segmenter/embeddings.hpp"

namespace kestrova::segmenter::session {

using segmenter::engine::SharedEmbeddings;

inline constexpr std::uint64_t kDefaultMemoryBudgetBytes = 536870912;  // 512 MiB
inline constexpr std::uint64_t kMebibyte = 1048576;

using EmbeddingKey = std::pair<domain::ImageId, std::string>;  // (image, model id)

class EmbeddingCache {
 public:
  struct Entry {
    SharedEmbeddings embeddings;
    std::uint64_t last_used = 0;
  };

  void insert(const domain::ImageId& image, const std::string& model_id, SharedEmbeddings embeddings);
  // Advances the clock, hit or miss.
  SharedEmbeddings lookup(const domain::ImageId& image, const std::string& model_id);
  void evict_to_budget();
  void clear();
  // Budget in bytes, then eviction down to it.
  void set_budget(std::uint64_t bytes) {
    budget_bytes = bytes;
    evict_to_budget();
  }

  std::uint64_t used() const { return used_bytes; }
  std::uint64_t budget() const { return budget_bytes; }
  std::uint64_t current_clock() const { return clock; }
  std::size_t size() const { return entries.size(); }
  bool contains(const domain::ImageId& image, const std::string& model_id) const {
    return entries.contains(EmbeddingKey{image, model_id});
  }

 private:
  void remove(std::map<EmbeddingKey, Entry>::iterator it);

  std::map<EmbeddingKey, Entry> entries;
  std::uint64_t budget_bytes = kDefaultMemoryBudgetBytes;
  std::uint64_t used_bytes = 0;
  std::uint64_t clock = 0;
};

}  // namespace kestrova::segmenter::session
