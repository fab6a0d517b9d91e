#pragma once
// How every built-in tool reads its arguments from the tool_use input. Errors are
// the JSON library's own (type_error 302/305/306, out_of_range 403), so the engine
// reports them as "Error: " plus the library's message.
#include <string>

#include "engine/json.hpp"

namespace quorvel::args {

// Required arguments: an input that is not an object raises type_error 305, an
// absent key out_of_range 403 ("key 'file_path' not found"), a wrong type 302.
std::string required_string(const json& input, const char* key);
int required_int(const json& input, const char* key);

// Optional arguments: the default when the key is absent; a present key (null
// included) must convert. An input that is not an object raises type_error 306.
std::string optional_string(const json& input, const char* key, const std::string& def);
int optional_int(const json& input, const char* key, int def);
bool optional_bool(const json& input, const char* key, bool def);

// Present and not null: for arguments whose absence changes what a tool does.
bool has(const json& input, const char* key);

// The conversions themselves, for tools that walk nested values.
std::string to_string(const json& v);
int to_int(const json& v);
bool to_bool(const json& v);

}  // namespace quorvel::args
