# Turns the panel's files into one C++ source of byte arrays.
# Usage: cmake -DOUT=<file.cpp> -DFILES="<path>;<path>" -P embed.cmake
# Each file is found under "webui/" and its own name.
set(body "#include \"webui/embedded.h\"\n\nnamespace qf {\nnamespace {\n")
set(table "")
set(i 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char file${i}[] = {${bytes} 0};\n")
  string(APPEND table "  if (name == \"webui/${name}\") return std::string_view(file${i}, ${size});\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::optional<std::string_view> embeddedFile(std::string_view name) {\n${table}  return std::nullopt;\n}\n\n}  // namespace qf\n")
file(WRITE "${OUT}.tmp" "${body}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
