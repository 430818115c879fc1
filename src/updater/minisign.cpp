/*
 * Reads minisign public keys and signatures and checks a package against them with libsodium. Both
 * parsers split the text into lines through file_lines() and decode the base64 lines, checking
 * their lengths before any bytes are copied. Verification has two stages: the global signature
 * proves the trusted comment, then the main signature proves the file's hash. signed_file_name()
 * reads the comment without verifying it, so callers must run a verify function first.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

namespace updater {

namespace {

constexpr std::string_view k_untrusted = "untrusted comment:";
constexpr std::string_view k_trusted = "trusted comment: ";

bool sodium_ready()
{
    // sodium_init returns 0 or 1 on success and -1 on failure. The static runs it once, even with
    // several threads, and keeps the result.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> from_base64(std::string_view text)
{
    // Base64 turns four characters into at most three bytes, so a buffer of the text's length is
    // large enough.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    // No characters are ignored and no end pointer is taken, so a stray space, a line break or
    // missing padding fails the whole decode.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
            nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// The file's lines: its own text, or the text its base64 holds.
std::optional<std::vector<std::string>> file_lines(std::string_view text)
{
    std::string decoded;
    if (text.substr(0, k_untrusted.size()) == k_untrusted) {
        decoded = text;
    } else {
        // A trailing line break or space would make the strict decode fail.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.remove_suffix(1);
        auto inner = from_base64(text);
        if (!inner)
            return std::nullopt;
        decoded = std::move(*inner);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < decoded.size()) {
        auto end = decoded.find('\n', start);
        if (end == std::string::npos)
            end = decoded.size();
        // A last line without a line break is still taken, and a final line break adds no empty
        // line: "a\nb" and "a\nb\n" both give two lines.
        std::string line = decoded.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    // Checked for both forms, since base64 may decode to something else entirely.
    if (lines.empty() || lines[0].substr(0, k_untrusted.size()) != k_untrusted)
        return std::nullopt;
    return lines;
}

// Checks no bounds: the caller must know that `from` holds at least offset + N bytes.
template<std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& from, std::size_t offset)
{
    std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()) + offset, N, out.begin());
}

} // namespace

util::Result<MinisignKey> parse_minisign_key(std::string_view text)
{
    auto bad = [] { return util::fail(util::Error::invalid("The update public key is not a minisign public key")); };
    auto lines = file_lines(text);
    if (!lines || lines->size() < 2)
        return bad();
    auto raw = from_base64((*lines)[1]);
    // The 42 bytes are the two-letter algorithm tag, an 8-byte key id from offset 2 and the
    // 32-byte key from offset 10.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return bad();
    MinisignKey key;
    copy_into(key.key_id, *raw, 2);
    copy_into(key.public_key, *raw, 10);
    return key;
}

util::Result<MinisignSignature> parse_minisign_signature(std::string_view text)
{
    auto bad = [] { return util::fail(util::Error::invalid("The update signature is not a minisign signature")); };
    auto lines = file_lines(text);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature.
    if (!lines || lines->size() < 4 || (*lines)[2].substr(0, k_trusted.size()) != k_trusted)
        return bad();
    auto raw = from_base64((*lines)[1]);
    auto global = from_base64((*lines)[3]);
    // 74 bytes are the 2-byte tag, the 8-byte key id and a 64-byte signature; the global signature
    // is a bare 64 bytes.
    if (!raw || raw->size() != 74 || !global || global->size() != 64)
        return bad();
    // Only the hashed form: the legacy one signs the whole file in memory.
    if (raw->substr(0, 2) != "ED")
        return util::fail(util::Error::invalid("The update signature uses an unsupported algorithm"));
    MinisignSignature signature;
    copy_into(signature.key_id, *raw, 2);
    copy_into(signature.signature, *raw, 10);
    // The prefix is cut off because the global signature covers only the text after it.
    signature.trusted_comment = (*lines)[2].substr(k_trusted.size());
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

// Needs no package file, so the comment can be checked before there is one.
util::Result<void> verify_minisign_comment(const MinisignKey& key, const MinisignSignature& signature)
{
    if (!sodium_ready())
        return util::fail(util::Error::internal("The signature library could not start"));
    if (key.key_id != signature.key_id)
        return util::fail(util::Error::invalid("The update was signed with another key"));
    // The signed message is the signature's bytes, without tag and key id, followed by the
    // comment. This ties the comment to this one signature, so it cannot be moved to another.
    std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    signed_comment += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
            reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
            key.public_key.data())
        != 0)
        return util::fail(util::Error::invalid("The update signature's trusted comment does not match it"));
    return {};
}

util::Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
    const std::filesystem::path& file)
{
    // Goes first because it also starts libsodium and compares the key ids, before any hashing is
    // done.
    TRY(verify_minisign_comment(key, signature));

    std::ifstream in(file, std::ios::binary);
    if (!in)
        return util::fail(util::Error::io("Failed to read " + file.string()));
    crypto_generichash_state state;
    std::array<std::uint8_t, 64> hash{};
    // An unkeyed 64-byte BLAKE2b hash, which is what minisign's hashed form signs; another length
    // would never verify.
    crypto_generichash_init(&state, nullptr, 0, hash.size());
    std::vector<char> buffer(1 << 16);
    // The last read comes up short and fails, but gcount still tells what arrived. A file of
    // 100,000 bytes is hashed as 65,536 and then 34,464; the next read gets 0 and ends the loop.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), in.gcount());
    // Reaching the end does not set bad(). Without this check a read error would show up as a
    // wrong signature.
    if (in.bad())
        return util::fail(util::Error::io("Failed to read " + file.string()));
    crypto_generichash_final(&state, hash.data(), hash.size());

    if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.public_key.data()) != 0)
        return util::fail(util::Error::invalid("The update's signature does not match it"));
    return {};
}

// Walks the tab-separated fields and returns the first that starts with "file:". For
// "timestamp:1\tfile:halvets-2.20.0.tar.gz" the first field is skipped and "halvets-2.20.0.tar.gz"
// is returned.
std::optional<std::string> signed_file_name(const MinisignSignature& signature)
{
    constexpr std::string_view k_file = "file:";
    std::string_view comment = signature.trusted_comment;
    while (!comment.empty()) {
        auto end = comment.find('\t');
        // Without a further tab, end is npos and substr takes the rest, so the last field is
        // checked too.
        auto field = comment.substr(0, end);
        if (field.substr(0, k_file.size()) == k_file)
            return std::string(field.substr(k_file.size()));
        if (end == std::string_view::npos)
            break;
        comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

} // namespace updater
