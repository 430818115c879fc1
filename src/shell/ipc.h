// One request from a page to a native command, and the one answer it gets.
//
// Thread-safety: a Responder may be copied to and settled from any thread;
// only the first settle counts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "util/json_text.h"

namespace shell {

using util::Json;

// What the page receives: a success value or a failure value, each as JSON
// text (a failure message is a JSON string).
struct Answer {
    bool ok = true;
    std::string json;
};

class Responder {
public:
    using Deliver = std::function<void(Answer)>;

    Responder() = default;
    explicit Responder(Deliver deliver) : m_state(std::make_shared<State>(std::move(deliver))) {}

    // Each returns false when the request had already been settled.
    bool resolve(std::string json_text) { return settle({true, std::move(json_text)}); }
    bool reject_message(const std::string& message);
    bool reject_value(const Json& value) { return settle({false, util::to_compact_json(value)}); }

    bool settled() const { return !m_state || m_state->settled.load(); }

private:
    struct State {
        explicit State(Deliver d) : deliver(std::move(d)) {}
        std::atomic<bool> settled{false};
        Deliver deliver;
    };

    bool settle(Answer answer)
    {
        if (!m_state || m_state->settled.exchange(true))
            return false;
        if (m_state->deliver)
            m_state->deliver(std::move(answer));
        return true;
    }

    std::shared_ptr<State> m_state;
};

inline bool Responder::reject_message(const std::string& message)
{
    std::string text;
    util::append_json_string(text, message);
    return settle({false, std::move(text)});
}

// A raw byte body, as a page may send instead of JSON arguments.
struct BytesBody {
    std::string bytes;
};

struct InvokeRequest {
    std::string command;
    std::variant<Json, BytesBody> body = Json::object();
    std::string window_label;
    std::string webview_label;
    // Whether the page is one of the application's own (served from the
    // embedded front end); the shell decides this from the view's address.
    bool local_origin = true;
    Responder responder;
};

} // namespace shell
