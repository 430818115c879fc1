#include "auth/auth_commands.h"

#include "auth/vault.h"
#include "util/log.h"

namespace auth {

using dispatch::Invocation;
using dispatch::Outcome;

namespace {

tl::unexpected<dispatch::Failure> vault_unavailable(AuthVaultErrorCode code)
{
    return dispatch::fail_message("Credential vault unavailable (" + std::string(records::display_text(code)) + ")");
}

tl::unexpected<dispatch::Failure> rejected(const records::AuthVaultWriteRejection& rejection)
{
    return dispatch::fail_value(records::to_json_value(rejection));
}

// Tells every window about a verified change; a failed send only warns.
void announce(Invocation& call, const records::AuthCredentialsChange& change, std::string_view failure_line)
{
    try {
        call.shell().emit_all_text(k_credentials_changed_event, records::to_json_text(change));
    } catch (const std::exception& e) {
        util::log::warn(util::log::k_target, std::string(failure_line) + e.what());
    }
}

} // namespace

Outcome read_auth_credentials(Invocation& call)
{
    auto vault = TRY(call.state<AuthVault>("vault"));
    return dispatch::ok(read_auth_vault_state(*vault));
}

// The shell's state is taken before the JSON arguments are read.
Outcome write_auth_credentials(Invocation& call)
{
    auto vault = TRY(call.state<AuthVault>("vault"));
    auto input = TRY(call.arg<records::WriteAuthCredentialsInput>("input"));
    auto outcome = write_auth_credentials_bundle(*vault, input);
    if (!outcome)
        return rejected(outcome.error());
    announce(call,
        {records::AuthCredentialsChangeKind::Changed, outcome->revision, records::change_reason(input.reason),
            call.webview_label()},
        "Failed to broadcast verified authentication credential change: ");
    return dispatch::ok(*outcome);
}

Outcome clear_auth_credentials(Invocation& call)
{
    auto vault = TRY(call.state<AuthVault>("vault"));
    auto input = TRY(call.arg<records::ClearAuthCredentialsInput>("input"));
    auto outcome = clear_auth_credentials_bundle(*vault, input);
    if (!outcome)
        return rejected(outcome.error());
    announce(call,
        {records::AuthCredentialsChangeKind::Cleared, outcome->revision, records::change_reason(input.reason),
            call.webview_label()},
        "Failed to broadcast verified authentication credential clear: ");
    return dispatch::ok(*outcome);
}

Outcome get_auth_secret(Invocation& call)
{
    auto vault = TRY(call.state<AuthVault>("vault"));
    auto key = TRY(call.arg<std::string>("key"));
    auto secret = vault->vault_get_secret(key);
    if (!secret)
        return vault_unavailable(secret.error());
    auto answer = dispatch::ok(*secret);
    if (*secret)
        wipe_secret(**secret);
    return answer;
}

Outcome set_auth_secret(Invocation& call)
{
    auto vault = TRY(call.state<AuthVault>("vault"));
    auto key = TRY(call.arg<std::string>("key"));
    auto value = TRY(call.arg<std::string>("value"));
    SecretWipe wipe_value(value);
    if (auto stored = vault->vault_set_secret(key, value); !stored)
        return vault_unavailable(stored.error());
    return dispatch::ok_null();
}

Outcome delete_auth_secret(Invocation& call)
{
    auto vault = TRY(call.state<AuthVault>("vault"));
    auto key = TRY(call.arg<std::string>("key"));
    if (auto deleted = vault->vault_delete_secret(key); !deleted)
        return vault_unavailable(deleted.error());
    return dispatch::ok_null();
}

Outcome get_or_create_device_refresh_secret(Invocation& call)
{
    auto vault = TRY(call.state<AuthVault>("vault"));
    auto input = TRY(call.arg<records::GetOrCreateDeviceRefreshSecretInput>("input"));
    auto secret = vault->vault_get_or_create_device_refresh_secret(input.expected_revision);
    if (!secret)
        return rejected(secret.error());
    auto answer = dispatch::ok(*secret);
    wipe_secret(*secret);
    return answer;
}

Outcome rotate_device_refresh_secret(Invocation& call)
{
    auto vault = TRY(call.state<AuthVault>("vault"));
    auto input = TRY(call.arg<records::RotateDeviceRefreshSecretInput>("input"));
    SecretWipe wipe_rejected(input.rejected_secret);
    auto secret = vault->vault_rotate_device_refresh_secret(input.expected_revision, input.rejected_secret);
    if (!secret)
        return rejected(secret.error());
    auto answer = dispatch::ok(*secret);
    wipe_secret(*secret);
    return answer;
}

} // namespace auth
