# Script mode: writes the bytes of IN as a C array named SYMBOL into OUT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "/* generated from ${IN} */\n"
  "const unsigned char ${SYMBOL}[] = {${bytes}0x00};\n"
  "const unsigned long ${SYMBOL}_size = ${size}UL;\n")
