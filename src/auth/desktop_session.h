// The desktop session as the subsystems that run the command-line tool for
// the user see it: the access token of the stored credentials, or, when the
// vault has never recorded a session or a sign-out, the single legacy
// "access_token" entry. Each caller turns the outcome into its own
// messages; nothing here is shown to the page.
//
// Thread-safety: any thread; the vault's locks are held only for each read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/process.h"
#include "records/vault.h"

namespace auth {

class AuthVault;

// The vault's session as read: the token to hand on, or why there is none.
class SessionStatus {
public:
    enum class Kind {
        Present,     // the stored credentials' access token
        Legacy,      // the legacy entry's text, used as stored
        None,        // no session; revision() says why
        Unavailable, // the vault (or the legacy entry) could not be read
    };

    static SessionStatus present(std::string token) { return {Kind::Present, std::move(token), 0, {}}; }
    static SessionStatus legacy(std::string token) { return {Kind::Legacy, std::move(token), 0, {}}; }
    static SessionStatus none(std::uint64_t revision) { return {Kind::None, {}, revision, {}}; }
    static SessionStatus unavailable(records::AuthVaultErrorCode code) { return {Kind::Unavailable, {}, 0, code}; }

    SessionStatus(const SessionStatus&) = delete;
    SessionStatus& operator=(const SessionStatus&) = delete;
    SessionStatus(SessionStatus&& other) noexcept;
    SessionStatus& operator=(SessionStatus&&) = delete;
    ~SessionStatus();

    Kind kind() const { return m_kind; }
    // Present and Legacy: the token (may be empty); otherwise empty.
    const std::string& access_token() const { return m_token; }
    bool has_token() const { return m_kind == Kind::Present || m_kind == Kind::Legacy; }
    // None: 0 when nothing was ever recorded, else the tombstone's revision.
    std::uint64_t revision() const { return m_revision; }
    // Unavailable: the error code's name, as "READ_FAILED".
    std::string_view error_code_name() const { return records::display_text(m_code); }

private:
    SessionStatus(Kind kind, std::string token, std::uint64_t revision, records::AuthVaultErrorCode code)
        : m_kind(kind)
        , m_token(std::move(token))
        , m_revision(revision)
        , m_code(code)
    {
    }

    Kind m_kind;
    std::string m_token; // wiped when the session goes
    std::uint64_t m_revision;
    records::AuthVaultErrorCode m_code;
};

// Reads the session: the credentials' status first; a missing status at
// revision 0 then reads the legacy "access_token" secret (absent: None at
// 0; a failed read: Unavailable with its code). A missing status at any
// other revision never looks at the legacy entry.
SessionStatus read_session_status(AuthVault& vault);

// The environment that hands a session to the bundled tool:
// HALVETS_DESKTOP_BRIDGE "1", HALVETS_DESKTOP_ACCESS_TOKEN, then
// HALVETS_DESKTOP_WORKSPACE and HALVETS_DESKTOP_API_URL, in that order; no
// value is tested (an empty one is passed as an empty variable). Its copy
// of the token is wiped when it goes.
class SessionEnv {
public:
    SessionEnv(std::string access_token, std::string workspace, std::string api_url);
    ~SessionEnv();
    SessionEnv(SessionEnv&& other) noexcept = default; // leaves `other` empty
    SessionEnv& operator=(SessionEnv&&) = delete;
    SessionEnv(const SessionEnv&) = delete;
    SessionEnv& operator=(const SessionEnv&) = delete;

    const platform::EnvPairs& pairs() const { return m_pairs; }

private:
    platform::EnvPairs m_pairs;
};

enum class LegacyToken { Accepted, Refused };

// The vault's session as the tool's environment; or, when the session
// holds no token the caller takes (None, Unavailable, and Legacy where
// `legacy` is Refused), the status that refused it, for the caller to word
// its refusal.
tl::expected<SessionEnv, SessionStatus> read_session_env(AuthVault& vault, std::string workspace,
    std::string api_url, LegacyToken legacy = LegacyToken::Accepted);

} // namespace auth
