// Serving every file of a front end of the real one's shape: the table's
// lookup and chunked decoding against one-shot brotli decoding of the same
// streams into buffers already of the right size.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include "config/embedded_assets.h"

namespace config {
EmbeddedAssetTable synthetic_asset_table();
}

namespace {

// Looks up each listed asset once to learn its decoded size. sizes[i] belongs to entry i of
// list_assets(), an order BM_RawDecodeEveryStream relies on when it pairs buffers with streams.
struct Fixture {
    config::EmbeddedAssetTable table = config::synthetic_asset_table();
    std::vector<std::size_t> sizes;
    std::size_t plain_bytes = 0;

    Fixture()
    {
        for (const config::AssetEntry& entry : table.list_assets()) {
            sizes.push_back(table.find_asset(entry.path)->size());
            plain_bytes += sizes.back();
        }
    }
};

const Fixture& fixture()
{
    // Built on the first call and shared by both benchmarks, which call it before their timing
    // loops so that the set-up isn't measured.
    static const Fixture f;
    return f;
}

void BM_FindEveryAsset(benchmark::State& state)
{
    const Fixture& f = fixture();
    for (auto _ : state) {
        for (const config::AssetEntry& entry : f.table.list_assets()) {
            auto data = f.table.find_asset(entry.path);
            benchmark::DoNotOptimize(data);
        }
    }
    // Counts decoded bytes, not compressed ones, as the raw benchmark does, so the two rates
    // compare directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain_bytes));
    state.counters["files"] = static_cast<double>(f.sizes.size());
}
BENCHMARK(BM_FindEveryAsset)->Unit(benchmark::kMillisecond);

void BM_RawDecodeEveryStream(benchmark::State& state)
{
    const Fixture& f = fixture();
    std::span<const config::AssetEntry> entries = f.table.list_assets();
    std::vector<std::vector<std::uint8_t>> buffers;
    // Allocated once, ahead of the loop, so the baseline times decoding without allocation.
    for (std::size_t size : f.sizes)
        buffers.emplace_back(size);
    for (auto _ : state) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // In and out: the decoder takes the buffer's capacity here and overwrites it with the
            // decoded length, so it is set afresh for each stream.
            std::size_t size = buffers[i].size();
            BrotliDecoderResult result = BrotliDecoderDecompress(
                entries[i].value.size(), entries[i].value.data(), &size, buffers[i].data());
            benchmark::DoNotOptimize(result);
            benchmark::DoNotOptimize(buffers[i].data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.plain_bytes));
}
BENCHMARK(BM_RawDecodeEveryStream)->Unit(benchmark::kMillisecond);

} // namespace
