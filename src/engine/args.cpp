#include "engine/args.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quorvel::args {
namespace {

const json& lookup_required(const json& input, const char* key) {
    // operator[] on a const non-object raises type_error 305 with the library's text;
    // at() raises out_of_range 403 for an absent key instead of reading past the map.
    if (!input.is_object()) return input[key];
    return input.at(key);
}

const json* lookup_optional(const json& input, const char* key) {
    if (!input.is_object()) {
        (void)input.value(key, 0);  // raises type_error 306 "cannot use value() with ..."
    }
    auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
}

}  // namespace

std::string to_string(const json& v) { return v.get<std::string>(); }

int to_int(const json& v) {
    if (v.is_number_float()) {
        // Truncated toward zero; out-of-range values saturate instead of being undefined.
        double d = v.get<double>();
        if (std::isnan(d)) return 0;
        if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
        if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
        return static_cast<int>(d);
    }
    // Integers beyond 32 bits saturate like floats do, rather than wrapping.
    constexpr std::int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    if (v.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), hi));
    if (v.is_number_integer()) return static_cast<int>(std::clamp(v.get<std::int64_t>(), lo, hi));
    return v.get<int>();  // booleans convert to 0/1; anything else raises type_error 302
}

bool to_bool(const json& v) { return v.get<bool>(); }

std::string required_string(const json& input, const char* key) { return to_string(lookup_required(input, key)); }
int required_int(const json& input, const char* key) { return to_int(lookup_required(input, key)); }

std::string optional_string(const json& input, const char* key, const std::string& def) {
    const json* v = lookup_optional(input, key);
    return v ? to_string(*v) : def;
}
int optional_int(const json& input, const char* key, int def) {
    const json* v = lookup_optional(input, key);
    return v ? to_int(*v) : def;
}
bool optional_bool(const json& input, const char* key, bool def) {
    const json* v = lookup_optional(input, key);
    return v ? to_bool(*v) : def;
}

bool has(const json& input, const char* key) {
    if (!input.is_object()) return false;
    auto it = input.find(key);
    return it != input.end() && !it->is_null();
}

}  // namespace quorvel::args
