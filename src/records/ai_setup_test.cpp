/*
 * Pins the exact JSON text of the AI setup records: key names, key order, and how an unset
 * optional value is written. Each expected string is compared whole, so renaming, reordering or
 * dropping a key in a record's description fails here. Targets are built from the client catalogue
 * through one shared helper, which ties the catalogue's order and contents to the JSON checks. The
 * remaining tests fill a record by hand, once sparsely and once fully, to show both its defaults
 * and its set values.
 */
#include "records/ai_setup.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace records {
namespace {

// Members are initialised by position, so the order here must follow the declaration of
// McpConnectionTarget. Swapping two of the text members would still compile.
McpConnectionTarget target_for(const McpClient& client, std::optional<std::string> connection_id = std::nullopt)
{
    return {std::string(client.client), std::string(client.display_name), std::string(client.configuration_group),
        std::string(client.tool_key), std::move(connection_id)};
}

TEST(AiSetupRecordTest, TargetWithoutConnectionEndsWithNull)
{
    // Entry 2 has the group "claude-desktop" but the tool key "claude_ai", so exchanging those two
    // members would show in the text.
    EXPECT_EQ(to_json_text(target_for(k_mcp_clients[2])),
        R"({"client":"claude-desktop","displayName":"Claude Desktop","configurationGroup":"claude-desktop",)"
        R"("toolKey":"claude_ai","connectionId":null})");
    EXPECT_EQ(to_json_text(target_for(k_mcp_clients[0], "conn-1")),
        R"({"client":"codex-desktop","displayName":"ChatGPT / Codex Desktop and CLI","configurationGroup":"codex",)"
        R"("toolKey":"codex","connectionId":"conn-1"})");
    EXPECT_EQ(to_json_text(std::vector<McpConnectionTarget>{}), "[]");
}

TEST(AiSetupRecordTest, CatalogueListsOneClientPerGroupFirstComeFirst)
{
    struct Row {
        const char* client;
        const char* display_name;
        const char* group;
        const char* tool_key;
    } rows[] = {
        {"codex-desktop", "ChatGPT / Codex Desktop and CLI", "codex", "codex"},
        {"codex", "Codex CLI", "codex", "codex"},
        {"claude-desktop", "Claude Desktop", "claude-desktop", "claude_ai"},
        {"claude-code", "Claude Code", "claude-code", "claude_code"},
    };
    // ASSERT rather than EXPECT: the loop indexes both lists by the length of `rows`, and a
    // shorter catalogue would be read past its end.
    ASSERT_EQ(k_mcp_clients.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(k_mcp_clients[i].client, rows[i].client) << i;
        EXPECT_EQ(k_mcp_clients[i].display_name, rows[i].display_name) << i;
        EXPECT_EQ(k_mcp_clients[i].configuration_group, rows[i].group) << i;
        EXPECT_EQ(k_mcp_clients[i].tool_key, rows[i].tool_key) << i;
    }

    // When every client qualifies, "codex" is dropped for "codex-desktop".
    std::set<std::string_view> groups;
    std::vector<std::string> listed;
    for (const auto& client : k_mcp_clients) {
        // `second` is true just for the first client of a group. The groups run codex, codex,
        // claude-desktop, claude-code, so the second client is skipped and three remain.
        if (groups.insert(client.configuration_group).second)
            listed.push_back(to_json_text(target_for(client)));
    }
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_NE(listed[0].find(R"("client":"codex-desktop")"), std::string::npos);
}

TEST(AiSetupRecordTest, ConnectionStateWritesEveryKey)
{
    // Two of the six members are given; the other four keep their defaults and must still appear,
    // as null.
    EXPECT_EQ(to_json_text(McpConnectionState{"failed", "The connection could not be set up."}),
        R"({"state":"failed","message":"The connection could not be set up.","connectionId":null,)"
        R"("sessionId":null,"transport":null,"clientSurface":null})");
    EXPECT_EQ(to_json_text(McpConnectionState{"ready", "Ready.", "c", "s", "stdio", "desktop"}),
        R"({"state":"ready","message":"Ready.","connectionId":"c","sessionId":"s","transport":"stdio",)"
        R"("clientSurface":"desktop"})");
}

TEST(AiSetupRecordTest, RegistrationStatusIsWrittenByName)
{
    struct Case {
        BackgroundRegistrationStatus status;
        const char* text;
    } cases[] = {
        {BackgroundRegistrationStatus::Enabled, "\"enabled\""},
        {BackgroundRegistrationStatus::RequiresApproval, "\"requires_approval\""},
        {BackgroundRegistrationStatus::NotRegistered, "\"not_registered\""},
        {BackgroundRegistrationStatus::NotFound, "\"not_found\""},
        {BackgroundRegistrationStatus::Unsupported, "\"unsupported\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_json_text(c.status), c.text) << c.text;
}

TEST(AiSetupRecordTest, BackgroundStatusWithAndWithoutService)
{
    // With the status alone set, the expected text also fixes the defaults of the other members.
    AgentBackgroundStatus bare;
    bare.status = BackgroundRegistrationStatus::RequiresApproval;
    EXPECT_EQ(to_json_text(bare),
        R"({"status":"requires_approval","wanted":false,"runnerAccount":null,"accountKnown":false,)"
        R"("backgroundFailed":false,"terminalService":null})");

    AgentBackgroundStatus full;
    full.status = BackgroundRegistrationStatus::Enabled;
    full.wanted = true;
    // The account is free-form JSON: its keys go in as email, id, active, roles and come out
    // sorted as active, email, id, roles. The record's own keys keep their declared order.
    full.runner_account = util::parse_json(R"({"email":"a@b.c","id":7,"active":true,"roles":["x"]})").value();
    full.account_known = true;
    full.terminal_service = TerminalServiceRef{"default", std::nullopt};
    EXPECT_EQ(to_json_text(full),
        R"({"status":"enabled","wanted":true,"runnerAccount":{"active":true,"email":"a@b.c","id":7,"roles":["x"]},)"
        R"("accountKnown":true,"backgroundFailed":false,"terminalService":{"profile":"default","apiUrl":null}})");
}

} // namespace
} // namespace records
