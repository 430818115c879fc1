// What the updater's tests share: a signing key made in the test, minisign
// signatures by it, and tar archives written with libarchive.
#pragma once

#include "updater/fetcher.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <array>
#include <clocale>
#include <locale.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace updater::testing {

// The encoded length that libsodium gives counts the terminating zero: three bytes need four
// characters plus one, so the string starts with five and is cut to four.
inline std::string base64(const std::string& bytes)
{
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

// A file that is empty or cannot be opened gives an empty string and no error, so a missing file
// shows up as a mismatch in the comparison.
inline std::string read_all(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Holds a random key pair and key id for as long as it lives. Two signers therefore count as
// different keys, and a signature only verifies with the public key of the signer that made it.
class TestSigner {
public:
    TestSigner()
    {
        // A negative result is a failure; a positive one means libsodium was initialised before,
        // which is normal when several signers are made.
        if (sodium_init() < 0)
            std::abort();
        crypto_sign_keypair(m_public.data(), m_secret.data());
        randombytes_buf(m_key_id.data(), m_key_id.size());
    }

    // The public key as the build setting carries it: base64 of the key file.
    std::string public_key_setting() const
    {
        // 2 + 8 + 32 = 42 bytes: the tag, the key id and the public key, in that order.
        std::string raw = "Ed" + bytes(m_key_id) + bytes(m_public);
        // Encoded twice: the inner base64 is the key line of the file, the outer one wraps the
        // file's whole text.
        return base64("untrusted comment: minisign public key\n" + base64(raw) + "\n");
    }

    // The minisign signature of `file`, as the manifest carries it; its
    // trusted comment names the file, as minisign's does.
    std::string sign(const std::filesystem::path& file) const
    {
        std::string content = read_all(file);
        std::array<unsigned char, 64> hash{};
        // An unkeyed hash of 64 bytes. The signature below is made over this hash and not over the
        // content, so the verifier has to hash the file the same way.
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(content.data()),
            content.size(), nullptr, 0);
        std::array<unsigned char, 64> signature{};
        crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), m_secret.data());
        // The time is fixed and only the last part of the path is used, so tests can predict the
        // comment whatever folder the file is in.
        std::string comment = "timestamp:1700000000\tfile:" + file.filename().string();
        // Signing the signature together with the comment ties the two: neither a changed comment
        // nor one taken from another signature passes.
        std::string global_input = bytes(signature) + comment;
        std::array<unsigned char, 64> global{};
        crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
            global_input.size(), m_secret.data());
        // 2 + 8 + 64 = 74 bytes. The key id has to be the one in the public key, since the
        // verifier compares them.
        std::string raw = "ED" + bytes(m_key_id) + bytes(signature);
        return base64("untrusted comment: signature from minisign secret key\n" + base64(raw)
            + "\ntrusted comment: " + comment + "\n" + base64(bytes(global)) + "\n");
    }

private:
    template<std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& from)
    {
        // The length is passed explicitly, as key bytes may be zero and would otherwise end the
        // string early.
        return std::string(reinterpret_cast<const char*>(from.data()), N);
    }

    std::array<unsigned char, 32> m_public{};
    std::array<unsigned char, 64> m_secret{};
    std::array<unsigned char, 8> m_key_id{};
};

// One entry of a test archive.
struct Entry {
    enum class Kind { File, Folder, Symlink, Hardlink, Device };
    std::string name;
    Kind kind = Kind::File;
    std::string content;   // a file's bytes, or a link's target
    int mode = 0644;
    std::uint64_t hole = 0; // a file's sparse tail, after its content
};

// Writes a gzip-compressed tar of `entries` to `file`.
inline void write_archive(const std::filesystem::path& file, const std::vector<Entry>& entries)
{
    // As a packer in a UTF-8 locale writes it: pax keeps names in UTF-8.
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // Affects only this thread. The previous locale is kept and restored at the end, so the
    // unpacking under test still runs in the process's own locale.
    locale_t previous = ::uselocale(utf8);
    archive* out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    archive_write_add_filter_gzip(out);
    archive_write_open_filename(out, file.c_str());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case Entry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size includes the hole, which is how a reader learns that the file goes on after
            // its last data.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size() + e.hole));
            // Declares the content as the only region with data, starting at 0. With 4096 bytes of
            // content and a hole of 1,048,576, everything from 4096 on is the hole; with empty
            // content the whole file is.
            if (e.hole > 0)
                archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(e.content.size()));
            break;
        case Entry::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Entry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case Entry::Kind::Hardlink:
            // Typed as a plain file on purpose of the format: the link target alone marks it as a
            // hard link, so a reader that looks only at the type would miss it.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        case Entry::Kind::Device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdev(entry, 0x0103);
            break;
        }
        // The header has to come before the data, and just the content is passed on, not the zeros
        // of a hole.
        archive_write_header(out, entry);
        if (e.kind == Entry::Kind::File)
            archive_write_data(out, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes out what is still buffered and the end of the archive, so the file is
    // complete only after this.
    archive_write_close(out);
    archive_write_free(out);
    ::uselocale(previous);
    ::freelocale(utf8);
}

// A package of an install folder whose program prints `version`.
inline std::vector<Entry> install_entries(const std::string& version)
{
    // Tests rely on this order: the program file comes first, to be duplicated or followed by a
    // bad entry. "resources/bin" has no entry of its own, so unpacking has to make it.
    return {
        {"halvets-desktop", Entry::Kind::File, "#!/bin/sh\necho " + version + "\n", 0755},
        {"resources/", Entry::Kind::Folder, "", 0755},
        {"resources/bin/halvets-close-app", Entry::Kind::File, "close " + version, 0755},
        {"resources/notes.txt", Entry::Kind::File, "notes of " + version, 0644},
    };
}

// Serves files from memory; a download stops short when told to.
class MemoryFetcher : public Fetcher {
public:
    // An unknown address gives a not-found error. A body of exactly max_bytes is still served, and
    // only a larger one is refused.
    util::Result<std::string> fetch(const std::string& url, std::uint64_t max_bytes) override
    {
        auto found = files.find(url);
        if (found == files.end())
            return util::fail(util::Error::not_found("404 for " + url));
        if (found->second.size() > max_bytes)
            return util::fail(util::Error::invalid("too large"));
        return found->second;
    }

    util::Result<void> download(const std::string& url, const std::filesystem::path& file, std::uint64_t max_bytes,
        const Progress& progress) override
    {
        // Counted before anything can fail, so refused and truncated attempts are included.
        ++downloads;
        auto body = TRY(fetch(url, max_bytes));
        // Announces the full size even when the download will stop short, as a server does that
        // drops the connection.
        progress.started(body.size());
        // A cut beyond the end changes nothing: the smaller of the two lengths is sent.
        std::size_t sent = truncate_at ? std::min(*truncate_at, body.size()) : body.size();
        std::ofstream out(file, std::ios::binary);
        // Sent in pieces of 1000 bytes, so 2500 bytes report progress as 1000, 1000 and 500. An
        // empty body reports no piece.
        for (std::size_t at = 0; at < sent; at += 1000) {
            std::size_t n = std::min<std::size_t>(1000, sent - at);
            out.write(body.data() + at, static_cast<std::streamsize>(n));
            progress.chunk(n);
        }
        // The bytes sent so far stay in the file, so a caller meets a partial file together with
        // the error.
        if (sent < body.size())
            return util::fail(util::Error::io("The download ended before its end"));
        return {};
    }

    // Maps an address to its body. Tests fill it directly, and both fetch and download read from
    // it.
    std::map<std::string, std::string> files;
    std::optional<std::size_t> truncate_at;
    int downloads = 0;
};

} // namespace updater::testing
