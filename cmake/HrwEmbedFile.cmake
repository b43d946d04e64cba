# hrw_embed_file(OUTPUT <file.cpp> FILE <path> SYMBOL <name>)
# Generates a C++ source that defines the bytes of FILE as
#   extern const unsigned char <name>[];  extern const std::uint32_t <name>Size;
# and regenerates it whenever FILE changes. Add OUTPUT to a target's sources.
#
# Run as a script (cmake -DIN= -DOUT= -DSYMBOL= -P HrwEmbedFile.cmake) it writes the source.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${IN}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes to a line.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  file(WRITE "${OUT}.tmp"
    "// Generated from ${IN}; do not edit.\n"
    "#include <cstdint>\n\n"
    "extern const unsigned char ${SYMBOL}[];\n"
    "extern const std::uint32_t ${SYMBOL}Size;\n\n"
    "const unsigned char ${SYMBOL}[] = {\n    ${bytes}\n};\n"
    "const std::uint32_t ${SYMBOL}Size = ${size};\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
  file(REMOVE "${OUT}.tmp")
  return()
endif()

function(hrw_embed_file)
  cmake_parse_arguments(ARG "" "OUTPUT;FILE;SYMBOL" "" ${ARGN})
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DIN=${ARG_FILE} -DOUT=${ARG_OUTPUT} -DSYMBOL=${ARG_SYMBOL}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${ARG_FILE} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding ${ARG_FILE} as ${ARG_SYMBOL}"
    VERBATIM)
endfunction()
