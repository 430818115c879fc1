// Tests of one member of a JSON object, for the checks of replies whose
// shape is promised member by member.
//
// Thread-safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/json_text.h"

namespace util {

// Whether `object` has `key` and its value is of the kind `is_kind` tests.
inline bool member_is(const Json& object, const char* key, bool (Json::*is_kind)() const noexcept)
{
    auto it = object.find(key);
    return it != object.end() && ((*it).*is_kind)();
}

inline bool member_is_string(const Json& object, const char* key) { return member_is(object, key, &Json::is_string); }
inline bool member_is_array(const Json& object, const char* key) { return member_is(object, key, &Json::is_array); }
inline bool member_is_object(const Json& object, const char* key) { return member_is(object, key, &Json::is_object); }

// Present, and a string or null.
inline bool member_is_string_or_null(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && (it->is_string() || it->is_null());
}

inline bool member_is_string_array(const Json& object, const char* key)
{
    if (!member_is_array(object, key))
        return false;
    for (const auto& element : object.at(key)) {
        if (!element.is_string())
            return false;
    }
    return true;
}

// A string equal to one of `values`.
inline bool member_is_one_of(const Json& object, const char* key, std::initializer_list<std::string_view> values)
{
    if (!member_is_string(object, key))
        return false;
    const auto& text = object.at(key).get_ref<const std::string&>();
    for (auto value : values) {
        if (text == value)
            return true;
    }
    return false;
}

} // namespace util
