/*
 * Keeps embeddings in memory up to a byte budget and drops the least recently used first. Insert
 * and lookup both advance one counter and stamp the entry with it, and used_bytes must change
 * together with the entries.
 */
#include "kestrova/segmenter/session/embedding_cache.hpp"

namespace kestrova::segmenter::session {

void EmbeddingCache::remove(std::map<EmbeddingKey, Entry>::iterator it) {
  const std::uint64_t size = it->second.embeddings ? it->second.embeddings->byte_size() : 0;
  used_bytes = size > used_bytes ? 0 : used_bytes - size;
  entries.erase(it);
}

void EmbeddingCache::insert(const domain::ImageId& image, const std::string& model_id, SharedEmbeddings embeddings) {
  const std::uint64_t size = embeddings ? embeddings->byte_size() : 0;
  ++clock;
  EmbeddingKey key{image, model_id};
  // emplace would keep an existing entry, so the old one goes first and its bytes are subtracted.
  if (auto it = entries.find(key); it != entries.end()) remove(it);
  entries.emplace(std::move(key), Entry{std::move(embeddings), clock});
  used_bytes += size;
  evict_to_budget();
}

SharedEmbeddings EmbeddingCache::lookup(const domain::ImageId& image, const std::string& model_id) {
  ++clock;
  auto it = entries.find(EmbeddingKey{image, model_id});
  if (it == entries.end()) return nullptr;
  it->second.last_used = clock;
  return it->second.embeddings;
}

void EmbeddingCache::evict_to_budget() {
  // The last entry stays even when it is too large: with a budget of 100, a single entry of 150 is
  // kept.
  while (used_bytes > budget_bytes && entries.size() > 1) {
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    remove(oldest);
  }
}

void EmbeddingCache::clear() {
  entries.clear();
  used_bytes = 0;
}

}  // namespace kestrova::segmenter::session
