/*
 * Reads stored vault entries from JSON text, in the tagged form and in the older untagged one. The
 * tag may come after the fields it governs, so the container is walked once with its values held
 * as Json, and they are read into a record only when the tag has picked its type. Errors met on
 * the walk carry the position reached, those in held values the container's end. The entry reader
 * tries both forms and strips quoted strings from both messages.
 */
#include "records/vault.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace records {

namespace {

using util::JsonKind;
using Held = std::vector<std::pair<std::string, Json>>;
using StateTraits = TaggedTraits<StoredAuthVaultState>;

// Turns the tag's value into its index in StateTraits::names; the callers take 0 as credentials
// and the other index as a tombstone. Peeking first lets a value that is not a string be described
// as what it is.
Result<std::size_t> read_kind(TextSource& source)
{
    const auto& names = StateTraits::names;
    if (TRY(source.peek()) != JsonKind::String) {
        auto found = TRY(source.describe_found());
        return util::fail(source.error(invalid_type(found, "variant identifier")));
    }
    auto text = TRY(source.read_string());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text)
            return i;
    }
    return util::fail(source.error(unknown_variant(text, names.data(), names.size())));
}

// The fields are read once the whole container has been walked, from the
// values held meanwhile, so their messages carry the position of its end.
template<Record R>
Result<StoredAuthVaultState> read_held_fields(TextSource& source, const Held& held)
{
    // Held is a list of pairs and not a map, so a repeated key is still there for read_record() to
    // refuse.
    ValueSource fields(held);
    auto record = detail::read_record<R>(fields);
    if (!record)
        return util::fail(source.error_behind(record.error().message()));
    return StoredAuthVaultState(std::move(*record));
}

// Reads the elements behind the tag by position. For ["credentials",1,2,"a"] three are held and n
// is 4: the first three are read, then i = 3 fails with "invalid length 3". A bad element is
// therefore reported ahead of a wrong length.
template<Record R>
Result<StoredAuthVaultState> read_held_elements(TextSource& source, const std::vector<Json>& elements)
{
    constexpr std::size_t n = field_count<R>();
    auto given = std::to_string(elements.size());
    R out{};
    for (std::size_t i = 0; i < n; ++i) {
        if (i >= elements.size()) {
            auto expected = with_elements("struct variant " + std::string(RecordTraits<R>::name), n);
            return util::fail(source.error_behind("invalid length " + given + ", expected " + expected));
        }
        ValueSource element(elements[i]);
        auto read = detail::read_field_at(element, out, i, std::make_index_sequence<n>());
        if (!read)
            return util::fail(source.error_behind(read.error().message()));
    }
    if (elements.size() > n)
        return util::fail(source.error_behind(
            "invalid length " + given + ", expected " + std::to_string(n) + " elements in sequence"));
    return StoredAuthVaultState(std::move(out));
}

Result<StoredAuthVaultState> read_tagged_state(TextSource& source)
{
    auto kind = TRY(source.peek());
    if (kind == JsonKind::Object) {
        TRY(source.begin_object());
        std::optional<std::size_t> variant;
        Held held;
        while (auto key = TRY(source.next_key())) {
            if (*key != StateTraits::tag) {
                auto value = TRY(source.read_value());
                held.emplace_back(std::move(*key), std::move(value));
                continue;
            }
            // A failing peek returns first, so broken text after the key is reported ahead of the
            // duplicate.
            if (variant) {
                TRY(source.peek());
                return util::fail(source.error("duplicate field `" + *key + "`"));
            }
            variant = TRY(read_kind(source));
        }
        if (!variant)
            return util::fail(source.error_behind("missing field `" + std::string(StateTraits::tag) + "`"));
        if (*variant == 0)
            return read_held_fields<StoredAuthVaultCredentials>(source, held);
        return read_held_fields<StoredAuthVaultTombstone>(source, held);
    }
    if (kind == JsonKind::Array) {
        TRY(source.begin_array());
        if (!TRY(source.next_element()))
            return util::fail(source.error_behind("missing field `" + std::string(StateTraits::tag) + "`"));
        auto variant = TRY(read_kind(source));
        std::vector<Json> elements;
        while (TRY(source.next_element()))
            elements.push_back(TRY(source.read_value()));
        if (variant == 0)
            return read_held_elements<StoredAuthVaultCredentials>(source, elements);
        return read_held_elements<StoredAuthVaultTombstone>(source, elements);
    }
    auto found = TRY(source.describe_found());
    return util::fail(source.error(invalid_type(found, "internally tagged enum StoredAuthVaultState")));
}

// Stored entries hold tokens, so a refused string or variant name is named
// by its kind only, never by its text.
std::string without_quoted_input(const std::string& message)
{
    constexpr std::string_view k_string = "invalid type: string \"";
    constexpr std::string_view k_variant = "unknown variant `";
    if (message.starts_with(k_string)) {
        // Steps to the closing quote; a backslash takes the next character with it, so an escaped
        // quote does not end the scan. min() keeps substr() in range if no closing quote is found.
        std::size_t i = k_string.size();
        while (i < message.size() && message[i] != '"')
            i += message[i] == '\\' ? 2 : 1;
        return "invalid type: string" + message.substr(std::min(i + 1, message.size()));
    }
    if (message.starts_with(k_variant)) {
        // The last match is taken because the refused name may itself contain this text. Cutting
        // at end + 1 drops the backtick and keeps the expected names and the position.
        auto end = message.rfind("`, expected ");
        if (end != std::string::npos && end >= k_variant.size())
            return "unknown variant" + message.substr(end + 1);
    }
    return message;
}

} // namespace

Result<StoredAuthVaultState> read_stored_auth_vault_state(std::string_view text)
{
    TextSource source(text);
    auto state = TRY(read_tagged_state(source));
    // Without this step, text following a complete value would be accepted.
    TRY(source.reader().finish());
    return state;
}

Result<LegacyStoredAuthCredentials> read_legacy_stored_auth_credentials(std::string_view text)
{
    return read_from_text<LegacyStoredAuthCredentials>(text);
}

tl::expected<StoredAuthVaultState, AuthVaultEntryError> read_auth_vault_entry(std::string_view text)
{
    auto tagged = read_stored_auth_vault_state(text);
    if (tagged)
        return std::move(*tagged);
    // Tried second because the legacy reader skips "kind": going first, it would take a tombstone
    // that carries an accessToken for credentials.
    auto legacy = read_legacy_stored_auth_credentials(text);
    if (legacy) {
        return StoredAuthVaultCredentials{
            legacy->version, legacy->revision, std::move(legacy->access_token), std::move(legacy->refresh_token)};
    }
    return tl::unexpected(AuthVaultEntryError{
        without_quoted_input(tagged.error().message()), without_quoted_input(legacy.error().message())});
}

} // namespace records
