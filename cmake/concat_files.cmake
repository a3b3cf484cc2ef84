# Script mode: writes the file IN and then, when given, the file EXTRA to OUT (each followed by
# a line break, so PEM blocks never run together).
file(READ "${IN}" content)
file(WRITE "${OUT}.tmp" "${content}\n")
if(EXTRA)
  file(READ "${EXTRA}" content)
  file(APPEND "${OUT}.tmp" "${content}\n")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
