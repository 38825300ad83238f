# Run at build time (cmake -P): writes a C++ source holding files as byte arrays, with
# `std::span<const WebAsset> web_assets()` listing them for programs/vantrel/web_assets.hpp.
#   OUTPUT  the source to write
#   FILES   entries "<url path>=<file>", separated by '|' (a ';' would split the command line)
# Bytes rather than string literals: no escaping to get wrong, and no limit on a literal's length.
if(NOT OUTPUT OR NOT FILES)
  message(FATAL_ERROR "embed_files.cmake: OUTPUT and FILES are needed")
endif()
string(REPLACE "|" ";" entries "${FILES}")

# CMake's regular expressions have no counted repetition.
string(REPEAT "'[^']+'," 16 sixteen)
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} url)
  math(EXPR after "${eq} + 1")
  string(SUBSTRING "${entry}" ${after} -1 file)
  get_filename_component(ext "${file}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "embed_files.cmake: no content type known for ${file}")
  endif()
  file(READ "${file}" hex HEX)
  # Sixteen bytes a line; a final '\0' keeps an empty file's array legal and is left out of the size.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "${sixteen}" "\\0\n    " bytes "${bytes}")
  get_filename_component(name "${file}" NAME)
  string(APPEND arrays "// ${name}\nconstexpr char k${index}[] = {\n    ${bytes}'\\0'};\n")
  string(APPEND table "    {\"${url}\", \"${type}\", {k${index}, sizeof k${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}" "// Generated at build time by cmake/embed_files.cmake; edit the files it embeds instead.
#include \"web_assets.hpp\"

namespace vantrel::cli {

namespace {

${arrays}
constexpr WebAsset kAssets[] = {
${table}};

}  // namespace

std::span<const WebAsset> web_assets() { return kAssets; }

}  // namespace vantrel::cli
")
