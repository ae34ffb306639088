/*
 * Looks up GStreamer elements with their properties and signals and names the first one absent.
 * missing() starts GStreamer and libsrtp, then asks missing_in() about one element after another.
 * missing_in() loads the element's plugin and inspects its class, so no element is created for the
 * check.
 */
#include "media_check.hpp"

#include "gst.hpp"
#include "srtp.hpp"

#include <agent.h>

namespace sorventil::rtc::media_check {

std::string missing_in(const std::string& factory,
                       const std::vector<std::pair<std::string, std::string>>& props,
                       const std::string& signal) {
    const std::string element = "element " + factory;
    gst::Ref<GstElementFactory> found(gst_element_factory_find(factory.c_str()));
    if (!found)
        return element;
    // A registry entry alone does not register the element's type; loading the plugin does. The
    // load returns a new reference, and that feature is the one to use from here on.
    gst::Ref<GstPluginFeature> loaded(gst_plugin_feature_load(GST_PLUGIN_FEATURE(found.get())));
    if (!loaded)
        return element;
    const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded.get()));
    if (type == 0)
        return element;
    auto* klass = static_cast<GObjectClass*>(g_type_class_ref(type));
    std::string what;
    for (const auto& [name, type_name] : props) {
        GParamSpec* p = g_object_class_find_property(klass, name.c_str());
        // A type name nobody has registered gives 0 and counts as unfit. Otherwise the property
        // may have the wanted type or one derived from it: "guint" takes a guint property but not
        // a gint.
        const GType want = type_name == "boxed" ? G_TYPE_BOXED : g_type_from_name(type_name.c_str());
        const bool fits =
            p && want != 0 &&
            (want == G_TYPE_BOXED ? G_TYPE_IS_BOXED(p->value_type) : g_type_is_a(p->value_type, want));
        if (!fits) {
            what = "property " + factory + "::" + name;
            break;
        }
    }
    g_type_class_unref(klass);
    if (what.empty() && !signal.empty() && g_signal_lookup(signal.c_str(), type) == 0)
        what = "signal " + factory + "::" + signal;
    return what;
}

std::string missing() {
    if (!gst::init())
        return "GStreamer";
    if (!srtp::init())
        return "libsrtp";
    (void)nice_agent_get_type(); // so that its name is known below
    const std::pair<std::string, std::string> agent{"agent", "NiceAgent"}, stream{"stream", "guint"},
        component{"component", "guint"}, cipher{"srtp-cipher", "guint"}, auth{"srtp-auth", "guint"};
    // All six checks run before the loop starts; the order of the list decides which gap is
    // reported.
    for (const auto& m : {missing_in("nicesrc", {agent, stream, component}, ""),
                          missing_in("nicesink", {agent, stream, component}, ""),
                          missing_in("dtlsenc", {{"encoder-key", "boxed"}, cipher, auth}, "on-key-received"),
                          missing_in("dtlsdec", {{"decoder-key", "boxed"}, cipher, auth}, "on-key-received"),
                          missing_in("capsfilter", {}, ""), missing_in("queue", {}, "")})
        if (!m.empty())
            return m;
    return {};
}

} // namespace sorventil::rtc::media_check
