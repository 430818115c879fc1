/*
 * Asks the command-line tool which AI applications are installed and turns its JSON answer into
 * connection targets. list_mcp_hosts runs the tool and parses its output; match_mcp_clients then
 * looks up each catalogue row in the answer, so clients the catalogue does not know are ignored.
 */
#include "ai_tools/mcp_hosts.h"

#include <algorithm>
#include <string>

#include "ai_tools/ai_tool_runs.h"
#include "util/text.h"

namespace ai_tools {

std::vector<records::McpConnectionTarget> match_mcp_clients(const std::vector<util::Json>& elements)
{
    std::vector<records::McpConnectionTarget> targets;
    for (const auto& row : records::k_mcp_clients) {
        // Only a row that gave a target takes its group. If a group's first row is not installed,
        // a later row can still stand for it.
        bool group_taken = std::any_of(targets.begin(), targets.end(),
            [&](const auto& target) { return target.configuration_group == row.configuration_group; });
        if (group_taken)
            continue;
        // The first element with the client's name decides; a duplicate further on is not
        // consulted.
        auto element = std::find_if(elements.begin(), elements.end(), [&](const util::Json& e) {
            if (!e.is_object())
                return false;
            auto client = e.find("client");
            return client != e.end() && client->is_string() && client->get_ref<const std::string&>() == row.client;
        });
        if (element == elements.end())
            continue;
        auto installed = element->find("installed");
        if (installed == element->end() || !installed->is_boolean() || !installed->get<bool>())
            continue;

        records::McpConnectionTarget target{std::string(row.client), std::string(row.display_name),
            std::string(row.configuration_group), std::string(row.tool_key), std::nullopt};
        // Without a "relay" connection that has a string id, connection_id stays empty, but the
        // application is still a target.
        auto existing = element->find("existing");
        if (existing != element->end() && existing->is_object()) {
            auto kind = existing->find("kind");
            auto id = existing->find("connectionId");
            if (kind != existing->end() && *kind == "relay" && id != existing->end() && id->is_string())
                target.connection_id = id->get<std::string>();
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

std::vector<records::McpConnectionTarget> list_mcp_hosts(platform::ProcessOwner& owner,
    const std::optional<std::filesystem::path>& cli)
{
    if (!cli)
        return {};
    // The flag is made here and not handed out, so a caller cannot cancel this run.
    auto run = run_supervised_command(owner, *cli, {"mcp", "hosts", "--json"}, platform::make_cancel_flag());
    if (!run || !run->ok)
        return {};
    auto answer = util::parse_json(util::trim_unicode(run->stdout_text));
    if (!answer || !answer->is_array())
        return {};
    return match_mcp_clients(answer->get<std::vector<util::Json>>());
}

} // namespace ai_tools
