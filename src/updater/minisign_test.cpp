/*
 * Signs a small file with a key pair made for the test and checks what the minisign parser and
 * verifier accept and refuse. The fixture owns a folder with that one file, and its verify helper
 * parses a key setting and a signature text before checking them against the file. The refusal
 * tests for well-formed input compare exact messages, so a failure has to come from the intended
 * check and not from an earlier one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "updater/minisign.h"
#include "updater/testing/support.h"
#include "util/testing/result_matchers.h"

using util::testing::IsOk;

namespace updater {
namespace {

namespace fs = std::filesystem;

class MinisignTest : public ::testing::Test {
protected:
    MinisignTest()
    {
        m_dir = fs::temp_directory_path() / ("halvets-minisign-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        std::ofstream(m_dir / "package") << "the package's bytes";
    }
    ~MinisignTest() override { fs::remove_all(m_dir); }

    util::Result<void> verify(const testing::TestSigner& key_owner, const std::string& signature)
    {
        // TRY returns a parse error to the caller at once, so a failure of this helper need not
        // come from the verifier.
        auto key = TRY(parse_minisign_key(key_owner.public_key_setting()));
        auto parsed = TRY(parse_minisign_signature(signature));
        return verify_minisign(key, parsed, m_dir / "package");
    }

    fs::path m_dir;
    testing::TestSigner m_signer;
};

TEST_F(MinisignTest, SignatureOfTheFileVerifies)
{
    auto verified = verify(m_signer, m_signer.sign(m_dir / "package"));
    EXPECT_THAT(verified, IsOk());
}

TEST_F(MinisignTest, TrustedCommentNamesTheSignedFile)
{
    auto signature = *parse_minisign_signature(m_signer.sign(m_dir / "package"));
    EXPECT_EQ(signed_file_name(signature), "package");
    // Only the parsed text changes here. signed_file_name is given no key, so it does not matter
    // that the signature no longer covers this comment.
    signature.trusted_comment = "timestamp:1700000000\tfile:halvets-2.20.0.tar.gz\thashed";
    EXPECT_EQ(signed_file_name(signature), "halvets-2.20.0.tar.gz");
    signature.trusted_comment = "timestamp:1700000000";
    EXPECT_EQ(signed_file_name(signature), std::nullopt);
}

TEST_F(MinisignTest, AnotherKeyOrChangedFileIsRefused)
{
    auto signature = m_signer.sign(m_dir / "package");
    // Its random key id differs from that of m_signer, so the refusal is about the key although
    // the file is unchanged.
    testing::TestSigner stranger;
    auto other = verify(stranger, signature);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "The update was signed with another key");

    // Appended after signing: the key id still matches and only the file's hash differs.
    std::ofstream(m_dir / "package", std::ios::app) << "!";
    auto changed = verify(m_signer, signature);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "The update's signature does not match it");
}

TEST_F(MinisignTest, ChangedTrustedCommentIsRefused)
{
    auto text = *parse_minisign_signature(m_signer.sign(m_dir / "package"));
    // The signature over the file's hash stays valid. The global signature covers that signature
    // plus the comment, so it alone fails.
    text.trusted_comment += " file:other";
    auto key = *parse_minisign_key(m_signer.public_key_setting());
    auto verified = verify_minisign(key, text, m_dir / "package");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), "The update signature's trusted comment does not match it");
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreRefused)
{
    for (const char* text : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"})
        EXPECT_FALSE(parse_minisign_key(text)) << text;
    for (const char* text : {"", "untrusted comment: x\nRUQ=\ntrusted comment: y\nAAAA\n", "untrusted comment: x\n"})
        EXPECT_FALSE(parse_minisign_signature(text)) << text;
    // The build's default key is a real minisign public key.
    EXPECT_TRUE(parse_minisign_key("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjEzNDE0MTlBQURGRDExNApSV1FVMGQr"
                                   "cUdSUTBzYXBGd3FERjZTZUZwa3hHV3pHekwrdTFYMDNUbzVqQk5ZSUhkdkFHTUxQdAo="));
}

} // namespace
} // namespace updater
