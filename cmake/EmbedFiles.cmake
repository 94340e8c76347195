# cmake -DOUT=<file.cpp> -DROOT=<dir> -DFILES=<a|b|...> -P EmbedFiles.cmake
# Writes a C++ source holding each file (path relative to ROOT) as a byte array, so the
# pages, their style sheet and script ship inside the executable.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(index "")
set(n 0)
foreach(f IN LISTS FILES)
  file(RELATIVE_PATH rel ${ROOT} ${f})
  file(READ ${f} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "static const char kData${n}[] = {${bytes} 0};\n")
  string(APPEND index "    {\"${rel}\", std::string_view(kData${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from web/ at build time; do not edit.\n#include <cstddef>\n#include <string_view>\n"
  "namespace norvane::web::embedded {\nstruct File { std::string_view name, data; };\n"
  "${body}extern const File kFiles[] = {\n${index}    {{}, {}}};\nextern const std::size_t kFileCount = ${n};\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
