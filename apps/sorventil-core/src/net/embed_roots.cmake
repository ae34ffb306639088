# Turns a PEM bundle into a C++ source holding it as one byte array (cmake -DIN=... -DOUT=... -P).
if(NOT EXISTS "${IN}")
    message(FATAL_ERROR "web root bundle not found: ${IN}")
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
if(hex_len EQUAL 0)
    message(FATAL_ERROR "web root bundle is empty: ${IN}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
math(EXPR size "${hex_len} / 2")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n#include <cstddef>\n\nnamespace sorventil::signaling::detail {\n"
"extern const unsigned char web_roots_pem[] = {${bytes}0x00};\n"
"extern const std::size_t web_roots_pem_size = ${size};\n}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
