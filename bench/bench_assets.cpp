// Time to answer one request of the local page origin: lookup, full
// decompression and headers (the policy with its nonces and hashes for pages).
#include "config/asset_table_layout.hpp"
#include "config/assets.hpp"
#include "asset_fixture.hpp"

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include <cstdio>
#include <string>

namespace {
using namespace tessivane::config;
using namespace tessivane;

using asset_fixture::kOrigin;
using asset_fixture::kPolicy;

// Times whole requests. The raw size, not the compressed one, feeds the byte count, so the
// reported rate is decompressed bytes per second. An answer other than 200 ends the run as an
// error, so a failed lookup can't pass for a fast one.
void answer(benchmark::State& state, const AssetTable& table, std::string path, std::size_t raw) {
  for (auto _ : state) {
    AssetAnswer a = answer_asset_request(table, path, kPolicy, kOrigin);
    benchmark::DoNotOptimize(a.body.data());
    if (a.status != 200) { state.SkipWithError(("status " + std::to_string(a.status)).c_str()); break; }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw));
  state.SetLabel(path + ", " + std::to_string(raw) + " bytes");
}

// A 1 MB SVG-like text that compresses about as well as the world map does.
struct SyntheticTable {
  // The table and its entry point into these members, so an instance must stay where it was built:
  // a copy would still refer to the first one's buffers.
  std::string packed;
  std::vector<AssetEntry> entries;
  AssetIndex index;
  AssetTable table{};
  std::size_t raw = 0;
  SyntheticTable() {
    std::string text = "<svg xmlns=\"http://www.w3.org/2000/svg\">\n";
    // A fixed seed gives the same text on every run; the unsigned arithmetic wraps by definition.
    std::uint32_t x = 12345;
    // Stopping 64 bytes short leaves room for the end: a line is at most 40 bytes and the closing
    // tag 7, so the text stays under 1,048,576 bytes.
    while (text.size() < (1u << 20) - 64) {
      x = x * 1103515245u + 12345u;
      text += "<path id=\"c" + std::to_string(x % 9973) + "\" d=\"M" + std::to_string(x % 1000) + " " +
              std::to_string((x >> 10) % 500) + "l" + std::to_string((x >> 3) % 97) + " -" +
              std::to_string((x >> 7) % 89) + "z\"/>\n";
    }
    text += "</svg>\n";
    raw = text.size();
    packed.resize(BrotliEncoderMaxCompressedSize(raw));
    // Holds the buffer's capacity going in and the compressed length coming out.
    std::size_t size = packed.size();
    BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw, reinterpret_cast<const uint8_t*>(text.data()),
                          &size, reinterpret_cast<uint8_t*>(packed.data()));
    // Trimmed before the entry below takes the buffer's address.
    packed.resize(size);
    entries.push_back({"/assets/big.svg", reinterpret_cast<const unsigned char*>(packed.data()),
                       static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(raw), nullptr, 0, false});
    index = *build_asset_index({entries[0].key});
    table = {entries.data(), entries.size(), index.seed, index.displacements.data(), index.displacements.size(),
             index.slots.data(), index.slots.size() - 1, nullptr, 0};
  }
};

void register_all() {
  // Static because the benchmark bodies run only after this function has returned.
  static SyntheticTable synthetic;
  std::printf("synthetic 1 MB asset: %zu bytes, %zu compressed\n", synthetic.raw, synthetic.packed.size());
  benchmark::RegisterBenchmark("answer/1MB-asset", [](benchmark::State& s) {
    answer(s, synthetic.table, "/assets/big.svg", synthetic.raw);
  })->Unit(benchmark::kMicrosecond);

  // The embedded page set: its largest page, and its asset nearest 1 MB.
  const AssetTable& t = embedded_assets();
  const AssetEntry* page = nullptr;
  const AssetEntry* near_mb = nullptr;
  // The sizes are unsigned, so the smaller is taken from the larger; 900,000 bytes gives 148,576
  // instead of wrapping round.
  auto distance = [](const AssetEntry* e) { return e->raw_size > (1u << 20) ? e->raw_size - (1u << 20) : (1u << 20) - e->raw_size; };
  for (std::size_t i = 0; i < t.entry_count; ++i) {
    const AssetEntry* e = &t.entries[i];
    if (e->page && (!page || e->raw_size > page->raw_size)) page = e;
    if (!e->page && (!near_mb || distance(e) < distance(near_mb))) near_mb = e;
  }
  if (page) {
    benchmark::RegisterBenchmark("answer/largest-page", [page](benchmark::State& s) {
      answer(s, embedded_assets(), std::string(page->key), page->raw_size);
    })->Unit(benchmark::kMicrosecond);
  } else {
    std::printf("the embedded page set holds no page yet\n");
  }
  // With nothing of at least 262,144 bytes, the nearest asset is too small to compare and no
  // benchmark is registered.
  if (near_mb && near_mb->raw_size >= (256u << 10)) {
    benchmark::RegisterBenchmark("answer/embedded-asset-near-1MB", [near_mb](benchmark::State& s) {
      answer(s, embedded_assets(), std::string(near_mb->key), near_mb->raw_size);
    })->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Registration has to come before the run, which picks from what is registered by then.
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
