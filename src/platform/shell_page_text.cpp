// Reads a page's command message out of JavaScriptCore as well-formed UTF-8,
// whatever the page put in it.
#include "platform/command_text.h"
#include "platform/shell_internal.h"

namespace kesu::platform::shell_detail {

// Gives the message with its whole flag, or nothing when the value can't be read as text. A number
// 5 has no length, so whole is false, and calling slice on it throws. That exception becomes a
// warning and an empty result.
std::optional<PageText> page_text(JSCValue* value) {
    static const std::string source = fmt::format(
        "(function (s) {{ const whole = s.length <= {}; return [whole, (whole ? s : s.slice(0, {})).toWellFormed()]; }})",
        kMaxCommandMessageBytes, kCommandIdScanBytes);
    JSCContext* js = jsc_value_get_context(value);
    std::unique_ptr<JSCValue, GDel<JSCValue>> fn(jsc_context_evaluate(js, source.c_str(), -1));
    std::unique_ptr<JSCValue, GDel<JSCValue>> pair(
        fn ? jsc_value_function_call(fn.get(), JSC_TYPE_VALUE, value, G_TYPE_NONE) : nullptr);
    if (JSCException* e = jsc_context_get_exception(js)) {
        lg().warn("shell: could not read a command message: {}", jsc_exception_get_message(e));
        // Read the message before this, as the exception belongs to the context. Left in place, it
        // would be found again by the next check on the same context.
        jsc_context_clear_exception(js);
        return std::nullopt;
    }
    if (!pair || !jsc_value_is_array(pair.get())) return std::nullopt;
    std::unique_ptr<JSCValue, GDel<JSCValue>> whole(jsc_value_object_get_property_at_index(pair.get(), 0));
    std::unique_ptr<JSCValue, GDel<JSCValue>> text(jsc_value_object_get_property_at_index(pair.get(), 1));
    if (!jsc_value_is_string(text.get())) return std::nullopt;
    // as bytes: a NUL inside the text does not cut it short
    GBytes* bytes = jsc_value_to_string_as_bytes(text.get());
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    PageText out{data ? std::string(data, size) : std::string(), jsc_value_to_boolean(whole.get()) != FALSE};
    // The data pointer belongs to these bytes, so they are released only after the text has been
    // copied out.
    g_bytes_unref(bytes);
    return out;
}

}  // namespace kesu::platform::shell_detail
