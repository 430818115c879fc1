/*
 * Carries out the page's credential commands against the managed vault. Each command takes the
 * vault and its sequence, reads its arguments on the calling thread, and hands in_sequence a
 * callable that owns what it needs, since it runs later on the blocking pool. Writing and clearing
 * the bundle also tell the windows once the vault has accepted the change. Secret text is wiped
 * from the strings it passes through, after the answer has been made from it.
 */
#include "auth/auth_commands.h"

#include "auth/vault.h"
#include "auth/vault_sequence.h"
#include "util/log.h"

namespace auth {

using dispatch::Invocation;
using dispatch::Outcome;

namespace {

// Used by the three commands that work on a single key; the page gets one line of text with the
// code's display text in it.
tl::unexpected<dispatch::Failure> vault_unavailable(AuthVaultErrorCode code)
{
    return dispatch::fail_message("Credential vault unavailable (" + std::string(records::display_text(code)) + ")");
}

// Keeps the rejection as a JSON value, so the page can read its fields instead of parsing a
// message.
tl::unexpected<dispatch::Failure> rejected(const records::AuthVaultWriteRejection& rejection)
{
    return dispatch::fail_value(records::to_json_value(rejection));
}

// Tells every window about a verified change; a failed send only warns.
void announce(shell::Shell& shell, const records::AuthCredentialsChange& change, std::string_view failure_line)
{
    // The vault already holds the change at this point, so an exception must not escape: it would
    // turn a completed write into a failed answer.
    try {
        shell.emit_all_text(k_credentials_changed_event, records::to_json_text(change));
    } catch (const std::exception& e) {
        util::log::warn(util::log::k_target, std::string(failure_line) + e.what());
    }
}

// A secret argument on its way to the blocking pool: wiped where it is
// left behind, by a move as by the end.
class SecretArg {
public:
    // Takes a non-const reference because the caller's string is wiped as soon as it has been
    // copied.
    explicit SecretArg(std::string& text) : m_text(text) { wipe_secret(text); }
    // Copies and then wipes instead of moving the string: a moved short string can leave its
    // characters behind in the old object's inline buffer. Declaring this constructor also removes
    // copying, so a lambda that holds a SecretArg can only be moved.
    SecretArg(SecretArg&& other) noexcept : m_text(other.m_text) { wipe_secret(other.m_text); }
    SecretArg& operator=(SecretArg&&) = delete;
    ~SecretArg() { wipe_secret(m_text); }

    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// The managed vault and the sequence its commands run in.
struct ManagedVault {
    std::shared_ptr<AuthVault> vault;
    std::shared_ptr<VaultSequence> sequence;
};

// Fails before any argument is read if either object is not managed. The shared pointers it
// returns are copied into the queued work and keep the vault alive there.
dispatch::ArgResult<ManagedVault> managed_vault(Invocation& call)
{
    auto vault = TRY(call.state<AuthVault>("vault"));
    auto sequence = TRY(call.state<VaultSequence>("vault"));
    return ManagedVault {std::move(vault), std::move(sequence)};
}

// The arguments are read on the main thread; the vault's work runs behind
// the commands the page sent before, on the blocking pool, since the store
// may wait on D-Bus or an unlock prompt.
template<typename Work>
Outcome in_sequence(Invocation& call, const ManagedVault& managed, Work work)
{
    // lock() is called here, while the command is still on the main thread, so its place in the
    // sequence follows the order of arrival and not the order in which pool threads start.
    return call.answer_on_blocking(
        managed.sequence->lock(), dispatch::TaskFailure::of_command(call.command()), std::move(work));
}

} // namespace

Outcome read_auth_credentials(Invocation& call)
{
    auto managed = TRY(managed_vault(call));
    return in_sequence(call, managed, [vault = managed.vault] { return dispatch::ok(read_auth_vault_state(*vault)); });
}

// The shell's state is taken before the JSON arguments are read.
Outcome write_auth_credentials(Invocation& call)
{
    auto managed = TRY(managed_vault(call));
    auto input = TRY(call.arg<records::WriteAuthCredentialsInput>("input"));
    // The input and the caller's label are stored in the callable, as `call` is not available to
    // it. The shell is held by reference and must outlive the queued work.
    return in_sequence(call, managed,
        [vault = managed.vault, input = std::move(input), &shell = call.shell(), origin = call.webview_label()]()
            -> Outcome {
            // A refused write returns before announce, so windows hear only of a revision the
            // vault has reported. The message carries the caller's label as its origin.
            auto outcome = write_auth_credentials_bundle(*vault, input);
            if (!outcome)
                return rejected(outcome.error());
            announce(shell,
                {records::AuthCredentialsChangeKind::Changed, outcome->revision, records::change_reason(input.reason),
                    origin},
                "Failed to broadcast verified authentication credential change: ");
            return dispatch::ok(*outcome);
        });
}

Outcome clear_auth_credentials(Invocation& call)
{
    auto managed = TRY(managed_vault(call));
    auto input = TRY(call.arg<records::ClearAuthCredentialsInput>("input"));
    return in_sequence(call, managed,
        [vault = managed.vault, input, &shell = call.shell(), origin = call.webview_label()]() -> Outcome {
            // Same order as for writing: clear first, announce only on success, then answer with
            // the outcome.
            auto outcome = clear_auth_credentials_bundle(*vault, input);
            if (!outcome)
                return rejected(outcome.error());
            announce(shell,
                {records::AuthCredentialsChangeKind::Cleared, outcome->revision, records::change_reason(input.reason),
                    origin},
                "Failed to broadcast verified authentication credential clear: ");
            return dispatch::ok(*outcome);
        });
}

Outcome get_auth_secret(Invocation& call)
{
    auto managed = TRY(managed_vault(call));
    auto key = TRY(call.arg<std::string>("key"));
    return in_sequence(call, managed, [vault = managed.vault, key = std::move(key)]() -> Outcome {
        // There are three results: a vault error becomes the failure message, a key without a
        // value is a success with an empty optional, and a found secret is returned.
        auto secret = vault->vault_get_secret(key);
        if (!secret)
            return vault_unavailable(secret.error());
        // The answer has to be built before the wipe, or the page would receive the wiped text.
        // The check that follows is needed because the optional may be empty.
        auto answer = dispatch::ok(*secret);
        if (*secret)
            wipe_secret(**secret);
        return answer;
    });
}

Outcome set_auth_secret(Invocation& call)
{
    auto managed = TRY(managed_vault(call));
    auto key = TRY(call.arg<std::string>("key"));
    auto value = TRY(call.arg<std::string>("value"));
    // Building the SecretArg wipes the local `value` at once, so the secret travels to the pool
    // only inside the callable and is wiped again when that is destroyed.
    return in_sequence(call, managed, [vault = managed.vault, key = std::move(key), value = SecretArg(value)]() -> Outcome {
        if (auto stored = vault->vault_set_secret(key, value.text()); !stored)
            return vault_unavailable(stored.error());
        return dispatch::ok_null();
    });
}

Outcome delete_auth_secret(Invocation& call)
{
    auto managed = TRY(managed_vault(call));
    auto key = TRY(call.arg<std::string>("key"));
    return in_sequence(call, managed, [vault = managed.vault, key = std::move(key)]() -> Outcome {
        if (auto deleted = vault->vault_delete_secret(key); !deleted)
            return vault_unavailable(deleted.error());
        return dispatch::ok_null();
    });
}

Outcome get_or_create_device_refresh_secret(Invocation& call)
{
    auto managed = TRY(managed_vault(call));
    auto input = TRY(call.arg<records::GetOrCreateDeviceRefreshSecretInput>("input"));
    return in_sequence(call, managed, [vault = managed.vault, input]() -> Outcome {
        // The expected revision goes to the vault, which can refuse the request; the refusal
        // reaches the page as a JSON rejection, not as the message of the single-key commands.
        auto secret = vault->vault_get_or_create_device_refresh_secret(input.expected_revision);
        if (!secret)
            return rejected(secret.error());
        auto answer = dispatch::ok(*secret);
        // Here the result is a plain string, not an optional, so it is wiped without a check once
        // the answer exists.
        wipe_secret(*secret);
        return answer;
    });
}

Outcome rotate_device_refresh_secret(Invocation& call)
{
    auto managed = TRY(managed_vault(call));
    auto input = TRY(call.arg<records::RotateDeviceRefreshSecretInput>("input"));
    // The secret the page reports as rejected is itself wrapped, which wipes it from `input`. The
    // capture is called rejected_secret so that it doesn't hide the `rejected` helper used in the
    // body.
    return in_sequence(call, managed,
        [vault = managed.vault, expected = input.expected_revision, rejected_secret = SecretArg(input.rejected_secret)]()
            -> Outcome {
            auto secret = vault->vault_rotate_device_refresh_secret(expected, rejected_secret.text());
            if (!secret)
                return rejected(secret.error());
            // As with the other secrets, answer first and wipe second.
            auto answer = dispatch::ok(*secret);
            wipe_secret(*secret);
            return answer;
        });
}

} // namespace auth
