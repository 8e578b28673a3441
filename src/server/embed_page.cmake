# Turns one file into a C++ source defining `std::string_view NAME()` over its
# exact bytes. Run as: cmake -DINPUT=… -DOUTPUT=… -DNAME=… -P embed_page.cmake
# A missing input embeds a minimal page, so a build never depends on it.
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
else()
  string(HEX "<!doctype html><html><head><meta charset=\"utf-8\"><title>Lanternwick</title></head><body></body></html>" hex)
endif()
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include <string_view>\n"
"namespace lw::server {\n"
"namespace { constexpr char kBytes[] = {\n${bytes}'\\0'};\n}\n"
"std::string_view ${NAME}() { return std::string_view(kBytes, ${size}); }\n"
"}  // namespace lw::server\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
