// The system's text for an error code that the library's platform calls left
// as the last error.
#pragma once

#include <cstdint>
#include <string>

namespace orvdoctor {

// "error N: text" (text without a trailing period or line break).
std::string DescribeSystemError(uint32_t code);

}  // namespace orvdoctor
