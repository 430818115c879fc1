// The process's environment, in one place: reading a variable, changing one
// at start-up or at run time, and the environment every child starts with.
//
// At its first use the module copies the environment the program started
// with into a map of its own. From then on every read is from the map,
// every change goes to the map alone, and each child's environment is built
// from it (then the development build's overrides, then the child's own
// pairs). The C library's environment is never changed: glibc's setenv may
// move `environ` under a concurrent getenv on another thread, which is
// undefined behaviour, and the web view's and GLib's threads run from the
// start. Nothing else in the program calls getenv, setenv or unsetenv; the
// one other reader of `environ` is the start of the keeper helper
// (platform/keeper_client.cpp), which hands the helper the C library's
// environment, as the program started. Libraries that read that
// environment themselves (GTK, GLib) see it so too.
//
// Tests change variables through set() and unset() too (or, before any
// thread starts, with set_also_in_c_library() when a library must see them),
// so the code under test and its children see the change.
//
// Thread-safety: every function may be called from any thread; the map is
// under one lock. The overrides are set once and then read without a lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::environment {

// Environment pairs in order; a later pair replaces an earlier one of the
// same name.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The variable's value; none when it is unset.
std::optional<std::string> get(std::string_view name);

// The variable's value when it is set and not empty.
std::optional<std::string> get_non_empty(std::string_view name);

// Sets the variable for this program's readers and its later children.
void set(std::string_view name, std::string_view value);

// Unsets the variable for this program's readers and its later children.
void unset(std::string_view name);

// One read-and-change of the variable under the lock, so no other change
// comes between: `change` gets the value (none: unset) and returns the new
// one, or none to leave the variable as it is.
void update(std::string_view name,
    const std::function<std::optional<std::string>(const std::optional<std::string>& value)>& change);

// The user's home folder: HOME when it is an absolute path, else the one
// the user database gives (as GLib's g_get_home_dir, which the web view's
// folders follow); none when neither has one.
std::optional<std::string> home();

// The PATH the program's searches and its children's tools see.
std::optional<std::string> path();

// As set(); and while the process has no other thread (a test's or a
// bench's set-up before the toolkit starts), also in the C library's
// environment, for the libraries that read it there (GLib's folders). True
// when it went there too.
bool set_also_in_c_library(std::string_view name, std::string_view value);

// Takes out of the map each variable it took from the C library's
// environment, unchanged since, that that environment no longer has. For the toolkit, which takes the launcher's start-up
// notification id (DESKTOP_STARTUP_ID, XDG_ACTIVATION_TOKEN) out of that
// environment as it opens the display, so that no child inherits it: call
// it on the thread that opened the display, right after, while no other
// thread changes that environment.
void forget_unset_in_c_library();

// Every variable as "NAME=value", in order of name.
std::vector<std::string> snapshot();

// Sets the pairs that every child receives after the environment and
// before its caller's own. Only the first call has an effect.
void set_child_overrides(Pairs pairs);

// The pairs set above; empty until they are set.
const Pairs& child_overrides();

// What a child starts with: snapshot(), then child_overrides(), then
// `extra`, composed as compose() does.
std::vector<std::string> for_child(const Pairs& extra);

// `inherited` ("NAME=value" entries), then `overrides`, then `extra`: each
// name once, at the place where it first appeared, with the last value
// given for it.
std::vector<std::string> compose(const std::vector<std::string>& inherited, const Pairs& overrides,
    const Pairs& extra);

} // namespace platform::environment
