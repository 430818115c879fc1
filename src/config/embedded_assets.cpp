/*
 * Finds an embedded file by hashing its path to a single slot, then decompresses the stream stored
 * there. SipHash turns the path into 128 bits, hash_path splits off the three 32-bit parts that
 * the map's find uses, and find_asset hands the matching entry to the brotli decoder. Nothing is
 * kept between calls, so each lookup decodes afresh.
 */
#include "config/embedded_assets.h"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

#include "util/handle.h"

namespace config {

namespace {

constexpr std::size_t k_chunk = 4096;

// `b` must be from 1 to 63; a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One round absorbs each 8-byte word and three rounds finish, which is the 1-3 in the hash's name.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }

    void compress(std::uint64_t m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }

    std::uint64_t finish()
    {
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// Builds the word from the highest byte down, so the result does not depend on the host's byte
// order. Reads exactly 8 bytes.
std::uint64_t load_le64(const std::uint8_t* p)
{
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i)
        m = (m << 8) | p[i];
    return m;
}

} // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes)
{
    SipState s {
        0x736f6d6570736575ULL ^ k0,
        0x646f72616e646f6dULL ^ k1 ^ 0xee,
        0x6c7967656e657261ULL ^ k0,
        0x7465646279746573ULL ^ k1,
    };
    // Rounds down to a multiple of 8: for 11 bytes, 8 go through the loop and 3 are left for the
    // last word.
    std::size_t whole = bytes.size() & ~std::size_t {7};
    for (std::size_t at = 0; at < whole; at += 8)
        s.compress(load_le64(bytes.data() + at));

    // The length's low byte takes the top 8 bits. At most 7 tail bytes remain, filling bits 0 to
    // 55, so the two cannot overlap.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t i = whole; i < bytes.size(); ++i)
        last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
    s.compress(last);

    s.v2 ^= 0xee;
    SipHash128 out;
    out.h1 = s.finish();
    // finish() changes the state, so the second half continues from the first and the order of
    // these steps is part of the result.
    s.v1 ^= 0xdd;
    out.h2 = s.finish();
    return out;
}

PathHash hash_path(std::uint64_t key, std::string_view path)
{
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
    SipHash128 h = siphash13_128(0, key, bytes);
    // An h1 of 0x67E90F015BA0187F gives g = 0x67E90F01 and f1 = 0x5BA0187F. The upper half of h2
    // is unused.
    return PathHash {
        static_cast<std::uint32_t>(h.h1 >> 32),
        static_cast<std::uint32_t>(h.h1),
        static_cast<std::uint32_t>(h.h2),
    };
}

std::optional<std::vector<std::uint8_t>> decode_brotli_stream(std::span<const std::uint8_t> stream)
{
    util::Handle<BrotliDecoderState, BrotliDecoderDestroyInstance> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(stream.size());
    std::size_t fed = 0;
    std::size_t available_in = 0;
    const std::uint8_t* next_in = stream.data();
    std::size_t produced = 0;

    for (;;) {
        // Refills only once the decoder has used up the previous chunk; until then next_in stays
        // where the decoder left it.
        if (available_in == 0 && fed < stream.size()) {
            available_in = std::min(k_chunk, stream.size() - fed);
            next_in = stream.data() + fed;
            fed += available_in;
        }
        // Output goes straight into the buffer's tail, one chunk at a time.
        // Text streams expand several times over: growing fourfold moves
        // each one about once instead of two or three times.
        if (produced + k_chunk > out.capacity())
            out.reserve(std::max(out.capacity() * 4, produced + k_chunk));
        // The vector is longer than the real output until the end. next_out is taken after this
        // line because growing may move the buffer.
        out.resize(produced + k_chunk);
        std::size_t available_out = k_chunk;
        std::uint8_t* next_out = out.data() + produced;
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced += k_chunk - available_out;

        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the entry is not one stream.
            if (available_in != 0 || fed != stream.size())
                return std::nullopt;
            out.resize(produced);
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // Also covers an empty stream, where the decoder asks for input on the first pass.
            if (fed == stream.size())
                return std::nullopt;
            break;
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::find_asset(std::string_view path) const
{
    const AssetEntry* entry = assets.find(path);
    if (!entry)
        return std::nullopt;
    return decode_brotli_stream(entry->value);
}

std::vector<PolicyHash> EmbeddedAssetTable::page_policy_hashes(std::string_view page) const
{
    std::vector<PolicyHash> hashes(script_hashes.begin(), script_hashes.end());
    if (const PageHashEntry* entry = page_hashes.find(page))
        hashes.insert(hashes.end(), entry->value.begin(), entry->value.end());
    return hashes;
}

} // namespace config
