/*
 * Reduces a machine inventory to a hash of 16 hex digits. Each reading is first rendered as text
 * that includes its provenance, then the texts run through one FNV-1a state in a fixed order. The
 * wording, the escaping and the order of the items are therefore all part of the result: changing
 * any of them changes the fingerprint of an unchanged machine.
 */
#include "probe/fingerprint.h"

#include <fmt/format.h>

namespace kesu {
namespace {

std::string quote_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
    out.push_back('"');
    return out;
}

std::string value_text(const std::string& v) { return quote_text(v); }
std::string value_text(std::uint64_t v) { return std::to_string(v); }
std::string value_text(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        // Quoting each element keeps ["a, b"] distinct from ["a", "b"].
        out += quote_text(v[i]);
    }
    return out + "]";
}

template <class V>
std::string text_form(const Reading<V>& r) {
    // Measured and Estimated readings must hold a value, as it is dereferenced unchecked; for
    // Unavailable only the reason is read.
    switch (r.provenance) {
        case Provenance::Measured: return "Measured { value: " + value_text(*r.value) + " }";
        case Provenance::Estimated:
            return "Estimated { value: " + value_text(*r.value) + ", why: " + quote_text(r.why) + " }";
        case Provenance::Unavailable: break;
    }
    return "Unavailable { why: " + quote_text(r.why) + " }";
}

}  // namespace

// Takes and returns the running state, so calls can be chained over pieces of input. The product
// wraps modulo 2^64, and empty input leaves the state as it was.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t state) {
    for (unsigned char b : bytes) state = (state ^ b) * 0x100000001b3ull;
    return state;
}

std::string reading_text(const Reading<std::string>& r) { return text_form(r); }
std::string reading_text(const Reading<std::uint32_t>& r) { return text_form(r); }
std::string reading_text(const Reading<std::uint64_t>& r) { return text_form(r); }
std::string reading_text(const Reading<std::vector<std::string>>& r) { return text_form(r); }

std::string hardware_fingerprint(const MachineInventory& inv) {
    std::uint64_t state = 0xcbf29ce484222325ull;
    // The 0xff after each item marks its end, so "ab", "c" and "a", "bc" hash differently; that
    // byte does not occur in valid UTF-8.
    auto item = [&](std::string_view bytes) { state = fnv1a64("\xff", fnv1a64(bytes, state)); };
    const std::uint32_t v = inv.probe_version;
    // Lowest byte first by explicit shifts, so the host's byte order has no effect: version 1
    // gives 01 00 00 00.
    const char version[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                             static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    // The length is explicit because the bytes may be zero, where a C string would end.
    item(std::string_view(version, 4));
    item(inv.os_family);
    item(reading_text(inv.os_version));
    item(reading_text(inv.chip));
    item(reading_text(inv.physical_cores));
    item(reading_text(inv.performance_cores));
    item(reading_text(inv.logical_cpus));
    item(reading_text(inv.installed_ram_bytes));
    item(reading_text(inv.gpu_name));
    item(reading_text(inv.gpu_cores));
    item(reading_text(inv.gpu_free_vram_bytes));
    item(reading_text(inv.isa));
    // Padded with leading zeros, so the length is always 16.
    return fmt::format("{:016x}", state);
}

}  // namespace kesu
