#pragma once
#include <cstddef>
#include <string>

namespace quillfern {

// `byteCount` secure random bytes as lower-case hexadecimal text (two digits per byte).
std::string randomHexKey(std::size_t byteCount);

} // namespace quillfern
