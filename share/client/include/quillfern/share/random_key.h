#pragma once
#include <cstddef>
#include <string>

namespace quillfern {

// `byteCount` secure random bytes as lower-case hexadecimal text (two digits per byte). Never throws:
// when the secure generator fails, a new random UUID's 32 hexadecimal digits (every caller asks for 16
// bytes, so the length stays the same).
std::string randomHexKey(std::size_t byteCount);

} // namespace quillfern
