// Page <-> shell: the two message handlers of every window (the command router, and the bridge's
// own window, clipboard and version operations) and the delivery of events to the pages.

#include "shell.hpp"

namespace tandrel_lib {

namespace {

using OJson = nlohmann::ordered_json;

// One pending answer to the page. It may be answered from any thread; the answer, and the release
// of the WebKit objects, always happen on the GUI thread.
class PendingReply {
public:
    // Takes its own reference to both objects, so they stay valid after the signal handler that
    // received them has returned.
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // If nothing was sent, this still goes through `answer` so that both references are dropped on
    // the GUI thread, whichever thread lets go last. After a `send` reply_ is null and there is
    // nothing left to release.
    ~PendingReply() {
        if (reply_)
            on_gui(std::make_unique<Answer>(Answer{reply_, context_, std::nullopt}));
    }

    // The first result wins: it empties reply_, so a later call returns without effect. The result
    // becomes JSON text on the calling thread, and no JavaScript value is made before `answer`
    // runs.
    void send(Result<OJson> result) {
        if (!reply_)
            return;
        std::optional<Result<std::string>> text;
        if (result)
            text.emplace(json_text(*result));
        else
            text.emplace(Error{result.error().message});
        on_gui(std::make_unique<Answer>(
            Answer{std::exchange(reply_, nullptr), std::exchange(context_, nullptr), std::move(text)}));
    }

private:
    // Holds the two references as raw pointers without a destructor of its own; only `answer`
    // releases them, so every Answer has to reach it.
    struct Answer {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        std::optional<Result<std::string>> value; // none: release only (the page then sees undefined)
    };

    // Takes back the ownership that `on_gui` gave up, settles the page's call and drops both
    // references.
    static gboolean answer(gpointer p) {
        std::unique_ptr<Answer> a(static_cast<Answer*>(p));
        if (a->value) {
            if (a->value->ok()) {
                JSCValue* v = jsc_value_new_from_json(a->context, a->value->value().c_str());
                webkit_script_message_reply_return_value(a->reply, v);
                g_object_unref(v);
            } else {
                webkit_script_message_reply_return_error_message(a->reply, a->value->error().message.c_str());
            }
        }
        webkit_script_message_reply_unref(a->reply);
        g_object_unref(a->context);
        // Must not ask for another run, since `a` frees the Answer on return and a second call
        // would get a dangling pointer.
        return G_SOURCE_REMOVE;
    }

    static void on_gui(std::unique_ptr<Answer> a) {
        // Runs at once on the GUI thread, else queued to it.
        g_main_context_invoke(nullptr, answer, a.release());
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

// Parses with exceptions off, so bad text gives a discarded value instead of a throw through
// WebKit's C frames. Arrays, strings and numbers are refused too, because the handlers look fields
// up by key.
std::optional<nlohmann::json> message_json(JSCValue* value) {
    GText text(jsc_value_to_json(value, 0));
    if (!text)
        return std::nullopt;
    auto j = nlohmann::json::parse(text.get(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return j;
}

// A missing field and one of another type both read as "", so callers cannot tell them apart from
// an empty string.
std::string text_field(const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// NaN marks a missing or non-numeric field; nothing is converted, so the string "640" also gives
// NaN.
double number_field(const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_number() ? it->get<double>() : std::nan("");
}

bool bool_field(const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_boolean() && it->get<bool>();
}

// Turns a success without a value into JSON null, which resolves the page's call; an error keeps
// its message.
Result<OJson> done(Result<void> r) {
    if (!r)
        return Error{r.error().message};
    return OJson(nullptr);
}

} // namespace

// Each handler gets the Window's address, so the Window must stay in place while these signals can
// fire. The name after "::" restricts each callback to its own message handler.
void Shell::connect_bridge(Window& w, WebKitUserContentManager* ucm) {
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tandrelInvoke", nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tandrelPlatform", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::tandrelInvoke", G_CALLBACK(on_invoke), &w);
    g_signal_connect(ucm, "script-message-with-reply-received::tandrelPlatform", G_CALLBACK(on_platform), &w);
}

// Expects {"cmd": name, "args": {...}}; absent args become an empty object. TRUE tells WebKit that
// the message is taken, even when the answer comes later.
gboolean Shell::on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                          gpointer p) {
    auto* w = static_cast<Window*>(p);
    auto msg = message_json(value);
    if (!msg) {
        webkit_script_message_reply_return_error_message(reply, "invoke: the message is not a JSON object");
        return TRUE;
    }
    const auto name = text_field(*msg, "cmd");
    auto args_it = msg->find("args");
    nlohmann::json args = args_it == msg->end() ? nlohmann::json::object() : std::move(*args_it);
    // Shared between this handler and the router's callback: the callback may answer after the
    // return, while an unknown command is answered here.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (!w->shell->router_->dispatch(name, std::move(args),
                                     [pending](Result<Value> r) { pending->send(std::move(r)); }))
        pending->send(Error{"unknown command " + name});
    return TRUE;
}

// Every operation finishes before the return, so the pending answer can live on the stack. "label"
// names the window to act on, which need not be the one that sent the message.
gboolean Shell::on_platform(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer p) {
    auto* w = static_cast<Window*>(p);
    Shell& s = *w->shell;
    PendingReply pending(reply, jsc_value_get_context(value));
    auto msg = message_json(value);
    if (!msg) {
        pending.send(Error{"the message is not a JSON object"});
        return TRUE;
    }
    const auto op = text_field(*msg, "op");
    const auto label = text_field(*msg, "label");
    // Starts as the error, so an operation that matches no branch below is reported without a
    // final else.
    Result<OJson> r = Error{"unknown operation " + op};
    if (op == "emit" || op == "emit_to") {
        const auto event = text_field(*msg, "event");
        auto it = msg->find("payload");
        // The payload travels on as JSON text; an event sent without one carries null.
        const std::string payload = it == msg->end() ? "null" : json_text(*it);
        if (event.empty())
            r = Error{"an event needs a name"};
        else if (op == "emit_to" && !s.find(label))
            r = Error{"no window with the label " + label};
        else if (!s.emit(event, payload, op == "emit_to" ? std::optional<std::string>(label) : std::nullopt))
            r = Error{"the event could not be queued"};
        else
            r = OJson(nullptr);
    } else if (op == "window_exists") {
        r = OJson(s.find(label) != nullptr);
    } else if (op == "window_create") {
        auto it = msg->find("options");
        r = done(s.create_window(label, it == msg->end() ? nlohmann::json::object() : *it));
    } else if (op == "window_close") {
        r = done(s.close_window(label));
    } else if (op == "window_set_size") {
        r = done(s.set_size(label, number_field(*msg, "width"), number_field(*msg, "height")));
    } else if (op == "window_set_position") {
        r = done(s.set_position(label, number_field(*msg, "x"), number_field(*msg, "y")));
    } else if (op == "window_set_always_on_top") {
        r = done(s.set_always_on_top(label, bool_field(*msg, "on")));
    } else if (op == "window_set_ignore_cursor_events") {
        r = done(s.set_ignore_cursor_events(label, bool_field(*msg, "on")));
    } else if (op == "window_show") {
        r = done(s.show(label));
    } else if (op == "current_monitor") {
        // The window may have closed itself meanwhile; then there is no monitor to tell.
        r = s.find(w->label) == w ? s.current_monitor(*w) : OJson(nullptr);
    } else if (op == "version") {
        r = OJson(kVersion);
    } else if (op == "clipboard_write") {
        const auto text = text_field(*msg, "text");
        // The length counts bytes, not characters: "é" is passed as 2.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), int(text.size()));
        r = OJson(nullptr);
    }
    pending.send(std::move(r));
    return TRUE;
}

// Only queues; the pages get the event in a later `deliver_events`. The payload must be valid
// JSON, since it is pasted unquoted into the script built there. Without a target it goes to every
// window.
bool Shell::emit(std::string event, std::string payload_json, std::optional<std::string> target) {
    return hub_->emit(std::move(event), std::move(payload_json), std::move(target));
}

// Taking the batch empties the queue, so a window that has no view at this moment does not get
// these events later.
void Shell::deliver_events() {
    auto batch = hub_->take();
    if (batch.empty())
        return;
    // One call per window for the whole batch (split only when it grows very large).
    constexpr std::size_t kChunk = 4u << 20;
    for (auto& [label, w] : windows_) {
        if (!w->view)
            continue;
        std::string js;
        // Closes the open call, runs it and clears the text so that the next event starts a new
        // call. Empty text means that no event was meant for this window.
        auto flush = [&] {
            if (js.empty())
                return;
            js += "])";
            webkit_web_view_evaluate_javascript(w->view, js.c_str(), gssize(js.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
            js.clear();
        };
        for (const auto& e : batch) {
            if (e.target && *e.target != label)
                continue;
            // Events "a" with payload 1 and "b" with null become
            // window.__tandrelDeliver([["a",1],["b",null]]), in queue order.
            js += js.empty() ? "window.__tandrelDeliver([" : ",";
            js += "[" + json_text(nlohmann::json(e.event)) + "," + e.payload + "]";
            // Checked after appending, so an event is never cut in two and a call may pass 4 MiB:
            // events of 3 and 2 MiB leave together as one call of about 5 MiB.
            if (js.size() > kChunk)
                flush();
        }
        flush();
    }
}

} // namespace tandrel_lib
