// Layout of the build-time asset table, shared by the generator (tools/asset_gen.cpp),
// the request handler (assets.cpp) and tests that assemble small tables by hand.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

namespace tessivane::config {

// Fixed tokens the build writes into HTML and the handler swaps for fresh numbers.
// The generator refuses a page set in which either already occurs.
inline constexpr std::string_view kStyleNoncePlaceholder = "__qvx-style-nonce-3b9e71d4c2a8f065__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__qvx-script-nonce-8f06a2c4d17e93b5__";

struct AssetEntry {
  std::string_view key;         // "/" + path below web/, byte for byte
  const unsigned char* data;    // Brotli stream; identical files share one run
  std::uint32_t size;           // compressed size
  std::uint32_t raw_size;       // size after decompression
  const std::string_view* inline_hashes;  // an HTML page's inline-script hashes
  std::uint32_t inline_count;
  bool page;                    // an HTML file (has a per-page hash list, maybe empty)
};

struct AssetTable {
  const AssetEntry* entries;
  std::size_t entry_count;
  // Index: one hash picks a bucket whose displacement sends the key to its slot;
  // a slot holds entry index + 1, 0 when empty.
  std::uint64_t seed;
  const std::uint32_t* displacements;
  std::size_t bucket_count;
  const std::uint32_t* slots;
  std::size_t slot_mask;  // slot count - 1 (a power of two)
  const std::string_view* script_hashes;  // one per ".js" file, in key order
  std::size_t script_hash_count;
};

// 64-bit FNV-1a over the key, seeded, with a splitmix finaliser so that the
// high half (bucket) and low half (slot) are both well mixed.
inline std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : key) { h ^= c; h *= 0x100000001b3ULL; }
  h ^= h >> 30; h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27; h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

inline std::size_t asset_slot(std::uint64_t h, std::uint32_t displacement, std::size_t slot_mask) {
  return (static_cast<std::uint32_t>(h) ^ displacement) & slot_mask;
}

inline std::size_t asset_bucket(std::uint64_t h, std::size_t bucket_count) {
  return static_cast<std::size_t>(h >> 32) % bucket_count;
}

// One hash, one probe, one comparison.
inline const AssetEntry* asset_find(const AssetTable& t, std::string_view key) {
  if (t.entry_count == 0) return nullptr;
  std::uint64_t h = asset_key_hash(key, t.seed);
  std::uint32_t d = t.displacements[asset_bucket(h, t.bucket_count)];
  std::uint32_t v = t.slots[asset_slot(h, d, t.slot_mask)];
  if (v == 0) return nullptr;
  const AssetEntry& e = t.entries[v - 1];
  return e.key == key ? &e : nullptr;
}

struct AssetIndex {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;  // one per bucket
  std::vector<std::uint32_t> slots;          // entry index + 1, or 0
};

// Hash-and-displace: buckets of about four keys, the fullest placed first, each
// searching a displacement that lands all its keys on free slots. Slots are at
// least twice the keys, so a displacement is found within a few tries; a seed
// whose buckets hold two keys with the same slot bits is simply replaced.
inline std::optional<AssetIndex> build_asset_index(const std::vector<std::string_view>& keys) {
  std::size_t n = keys.size();
  std::size_t slot_count = 1;
  while (slot_count < 2 * n) slot_count <<= 1;
  std::size_t bucket_count = std::max<std::size_t>(1, (n + 3) / 4);
  for (std::uint64_t attempt = 0; attempt < 64; ++attempt) {
    AssetIndex ix;
    ix.seed = 0x7e55a1e0ULL + attempt * 0x9e3779b97f4a7c15ULL;
    ix.displacements.assign(bucket_count, 0);
    ix.slots.assign(slot_count, 0);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    std::vector<std::uint64_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = asset_key_hash(keys[i], ix.seed);
      buckets[asset_bucket(hashes[i], bucket_count)].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
    bool placed_all = true;
    for (std::size_t b : order) {
      if (buckets[b].empty()) break;
      bool placed = false;
      for (std::uint32_t d = 0; d < (1u << 20) && !placed; ++d) {
        std::vector<std::size_t> taken;
        bool ok = true;
        for (std::size_t i : buckets[b]) {
          std::size_t s = asset_slot(hashes[i], d, slot_count - 1);
          if (ix.slots[s] != 0 || std::find(taken.begin(), taken.end(), s) != taken.end()) { ok = false; break; }
          taken.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < taken.size(); ++k)
          ix.slots[taken[k]] = static_cast<std::uint32_t>(buckets[b][k] + 1);
        ix.displacements[b] = d;
        placed = true;
      }
      if (!placed) { placed_all = false; break; }
    }
    if (placed_all) return ix;
  }
  return std::nullopt;
}

}  // namespace tessivane::config
