# cmake -DIN=<file> -DOUT=<header> -DNAME=<identifier> -P embed_file.cmake
# Writes a header holding the file's bytes as `inline constexpr unsigned char NAME[]`
# and its size as `NAME_size`.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#pragma once\n#include <cstddef>\n\ninline constexpr unsigned char ${NAME}[] = {\n  ${bytes}0x00};\ninline constexpr std::size_t ${NAME}_size = ${size};\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
