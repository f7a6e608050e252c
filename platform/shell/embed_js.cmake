# Writes the page-side script into a C++ source as a raw string literal.
# Usage: cmake -DIN=<script.js> -DOUT=<file.cpp> -P embed_js.cmake
file(READ "${IN}" _js)
string(FIND "${_js}" ")BCJS\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "the script contains the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n"
  "namespace brindlecast_platform::shell::detail {\n"
  "extern const char* const kShellRuntimeJs;\n"
  "const char* const kShellRuntimeJs = R\"BCJS(${_js})BCJS\";\n"
  "}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
