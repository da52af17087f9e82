#pragma once
// Which Unicode characters the request log shows as they are.
namespace engine {

// False for controls, format characters, separators other than the ASCII
// blank, private use and non-characters.
bool printable(char32_t r);

}  // namespace engine
