// The text form of a 64-bit floating-point number, as event payloads and error descriptions
// ("floating point `{}`") write it. Pure functions; any thread.
#pragma once

#include <string>

namespace launcher_lib::json_text {

// The shortest decimal that reads back to the same value, always with a fraction or an
// exponent: 0.0, 2048.0, 1536.25, 0.00001, 1000000000000000.0; outside the decimal exponents
// -5 to 15 one digit, the further digits after a point when there are any, then "e+" / "e-"
// and the exponent without leading zeros (1e+16, 2.5e-7, -1.25e-6). A value that is not
// finite is written "null".
std::string format_f64(double value);

}  // namespace launcher_lib::json_text
