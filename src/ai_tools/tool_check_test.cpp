/*
 * Checks the request functions against a scratch directory, with a fake device-record reader that
 * answers with a fixed record and notes the age it was asked for. The tests cover the note's
 * content and folder modes, a link at the note's path, and the sentence for each failing record.
 * The logging variant runs on the same records, where returning normally is all that is expected
 * of it.
 */
#include "ai_tools/tool_check.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/fixtures/scratch_dir.h"

namespace ai_tools {
namespace {

namespace fs = std::filesystem;
using fixtures::mode_of;
using fixtures::read_text;

class ToolCheckTest : public ::testing::Test {
protected:
    ReadAgentDevice reader(util::Result<util::Json> record)
    {
        // The callable keeps `this`, so it must not outlive the fixture; the record is held by
        // value, so repeated calls answer alike.
        return [this, record](std::optional<std::chrono::nanoseconds> age) {
            m_ages.push_back(age);
            return record;
        };
    }

    static util::Json record_with(util::Json mailbox)
    {
        util::Json record{{"ok", true}, {"installationKey", "k"}};
        // A null argument leaves the member out altogether, which sets "no member" apart from the
        // empty string.
        if (!mailbox.is_null())
            record["announcementMailbox"] = mailbox;
        return record;
    }

    fixtures::ScratchDir m_scratch;
    // Initialised from m_scratch, so it has to stay declared after it.
    const fs::path m_dir = m_scratch.path();
    std::vector<std::optional<std::chrono::nanoseconds>> m_ages;
};

TEST_F(ToolCheckTest, LeavesAnEmptyNoteInAMailboxItMakes)
{
    auto mailbox = m_dir / "a" / "b" / "mailbox";
    EXPECT_TRUE(request_runner_tool_check(reader(record_with(mailbox.string()))));
    EXPECT_TRUE(fs::is_regular_file(mailbox / "check-tools"));
    EXPECT_EQ(fs::file_size(mailbox / "check-tools"), 0u);
    EXPECT_EQ(mode_of(m_dir / "a"), 0700);
    EXPECT_EQ(mode_of(mailbox), 0700);
    // One request makes one read and passes no age. This is compared before the second request
    // adds its own entry.
    EXPECT_EQ(m_ages, std::vector<std::optional<std::chrono::nanoseconds>>{std::nullopt});

    // Old content shows that a repeated request empties the note.
    std::ofstream(mailbox / "check-tools") << "left over";
    ask_runner_to_check_tools(reader(record_with(mailbox.string())));
    EXPECT_EQ(read_text(mailbox / "check-tools"), "");
}

TEST_F(ToolCheckTest, NeverWritesThroughALink)
{
    auto mailbox = m_dir / "mailbox";
    fs::create_directories(mailbox);
    std::ofstream(m_dir / "target") << "keep";
    // A write that followed this link would empty "target".
    fs::create_symlink(m_dir / "target", mailbox / "check-tools");
    auto noted = leave_check_tools_note(mailbox);
    ASSERT_FALSE(noted);
    EXPECT_EQ(read_text(m_dir / "target"), "keep");
}

TEST_F(ToolCheckTest, FailureSentences)
{
    const std::string no_mailbox = "Couldn't leave this computer's runner a note: the CLI named no announcement mailbox";
    struct Case {
        std::string name;
        util::Result<util::Json> record;
        std::string failure;
    };
    // A regular file where a parent folder is needed makes creation fail with ENOTDIR, number 20.
    std::ofstream(m_dir / "file");
    // A missing, empty, non-string or relative mailbox shares one sentence.
    const Case cases[] = {
        {"unreadable", util::fail(util::Error::io("Bundled CLI binary not found in app resources.")),
            "The Halvets CLI didn't say where this computer's runner listens: Bundled CLI binary not found in app "
            "resources."},
        {"no member", record_with(nullptr), no_mailbox},
        {"empty", record_with(""), no_mailbox},
        {"a number", record_with(7), no_mailbox},
        {"relative", record_with("mailbox"), no_mailbox},
        {"under a file", record_with((m_dir / "file" / "mailbox").string()),
            "Couldn't leave this computer's runner a note: could not create " + (m_dir / "file" / "mailbox").string()
                + ": Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto checked = request_runner_tool_check(reader(c.record));
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().message(), c.failure) << c.name;
        // The automatic request only logs.
        ask_runner_to_check_tools(reader(c.record));
    }
}

} // namespace
} // namespace ai_tools
