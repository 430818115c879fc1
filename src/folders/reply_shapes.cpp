/*
 * Matches a parsed JSON reply against the members that the command's argument words call for, and
 * refuses it with a fixed message when one is absent or of another type. check_folder_reply_shape
 * is the way in: it makes sure the reply is an object, then picks one set of rules by the leading
 * words. The helpers look only at the members they name, so extra members pass, and words without
 * a rule end in success.
 */
#include "folders/reply_shapes.h"

#include <string_view>

#include "util/json_members.h"

namespace folders {

namespace {

using util::Json;

using util::refuse;

// A missing "profile" or "workspace" is refused although null is accepted, so the tool has to
// state both. The elements of "warnings" are not looked at: [1] passes.
util::Result<void> check_repository_reply(const Json& reply)
{
    if (!util::member_is_string(reply, "root") || !util::member_is_array(reply, "changes")
        || !util::member_is_array(reply, "warnings") || !util::member_is_string_or_null(reply, "profile")
        || !util::member_is_string_or_null(reply, "workspace"))
        return refuse("Bundled CLI repository response has an invalid shape.");
    // Relies on the array check above, since at() throws for an absent member. One bad entry
    // refuses the whole reply; an empty array passes.
    for (const auto& change : reply.at("changes")) {
        if (!change.is_object() || !util::member_is_one_of(change, "action", {"create", "update", "remove"})
            || !util::member_is_string(change, "path")
            || !util::member_is_one_of(change, "scope", {"repository", "user"}))
            return refuse("Bundled CLI repository response contains invalid changes.");
    }
    return {};
}

// An entry needs "error" even when nothing went wrong, as null: {"rootDir":"/a"} alone fails.
bool disable_codex_results_ok(const Json& reply)
{
    if (!util::member_is_array(reply, "results"))
        return false;
    for (const auto& result : reply.at("results")) {
        if (!result.is_object() || !util::member_is_string(result, "rootDir")
            || !util::member_is_string_or_null(result, "error"))
            return false;
    }
    return true;
}

// `has_second` keeps a bare "roots", which is checked as the list, apart from an empty second
// word, which has no rule.
util::Result<void> check_roots_reply(const Json& reply, std::string_view second, bool has_second)
{
    if (!has_second || second == "list") {
        if (!util::member_is_array(reply, "roots"))
            return refuse("Halvets couldn't load your coding folders because its bundled terminal tool returned an "
                          "unexpected response. Update Halvets or retry the terminal tool setup, then try again.");
    } else if (second == "inspect") {
        if (!util::member_is_object(reply, "root"))
            return refuse("Halvets couldn't inspect this folder because its bundled terminal tool returned an "
                          "unexpected response. Update Halvets or retry the terminal tool setup, then try again.");
    } else if (second == "disable-codex") {
        if (!disable_codex_results_ok(reply))
            return refuse("Bundled CLI tool preference response has an invalid shape.");
    }
    return {};
}

util::Result<void> check_codex_hooks_reply(const Json& reply, std::string_view third)
{
    if (third == "repair") {
        if (!util::member_is_string(reply, "root") || !util::member_is_string_array(reply, "files"))
            return refuse("Bundled CLI hook repair response has an invalid shape.");
    } else if (third == "approve") {
        // 0 passes, but -1, 2.0 and "2" are refused: the value must have been parsed as an
        // unsigned integer.
        if (!util::member_is_string(reply, "root")
            || !util::member_is(reply, "approvedCount", &Json::is_number_unsigned))
            return refuse("Bundled CLI hook approval response has an invalid shape.");
    }
    return {};
}

} // namespace

util::Result<void> check_folder_reply_shape(const Json& reply, const std::vector<std::string>& args)
{
    // Comes first because the helpers look members up by name; a reply of [] to "roots" gets this
    // message and not the one for the list.
    if (!reply.is_object())
        return refuse("Bundled CLI returned JSON with an invalid shape.");
    auto word = [&args](std::size_t i) -> std::string_view { return i < args.size() ? args[i] : std::string_view(); };
    if (word(0) == "roots" && !args.empty())
        return check_roots_reply(reply, word(1), args.size() > 1);
    if (word(0) == "init" || word(0) == "uninit")
        return check_repository_reply(reply);
    if (word(0) == "doctor") {
        if (!util::member_is_array(reply, "roots"))
            return refuse("Bundled CLI doctor response has an invalid shape.");
        return {};
    }
    if (args.size() >= 3 && word(0) == "hooks" && word(1) == "codex")
        return check_codex_hooks_reply(reply, word(2));
    return {};
}

} // namespace folders
