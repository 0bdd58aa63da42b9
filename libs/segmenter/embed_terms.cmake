# cmake -DOUT=<file.cpp> -DMIT=<text> -DSAM=<text> -P embed_terms.cmake
# Writes the two terms texts as byte arrays, rewriting the file only when it changes.
function(bytes_of file var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," hex "${hex}")
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()
bytes_of("${MIT}" mit)
bytes_of("${SAM}" sam)
set(text "// Generated from libs/segmenter/data; do not edit.
#include \"kestrova/segmenter/terms.hpp\"

namespace kestrova::segmenter::terms::detail {
namespace {
constexpr char kMit[] = {${mit}};
constexpr char kSam[] = {${sam}};
}  // namespace
std::string_view mit_text() { return {kMit, sizeof(kMit)}; }
std::string_view sam_text() { return {kSam, sizeof(kSam)}; }
}  // namespace kestrova::segmenter::terms::detail
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
