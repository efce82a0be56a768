# Joins the page's parts into the one file the page loads, in the order given.
# Usage: cmake -DOUT=<file> -DPARTS="<part>;<part>" [-DSCOPE=ON] -P join.cmake
# SCOPE wraps the script's parts in one function, in strict mode: they share
# their names with each other and with nothing else on the page.
if(SCOPE)
  set(text "// Quillfen Toolbox panel script, joined by the build from src/webui/script/.\n")
  string(APPEND text "// One private scope, no libraries.\n(function () {\n  'use strict';\n")
else()
  set(text "/* Quillfen Toolbox panel style sheet, joined by the build from src/webui/style/. */\n")
endif()
foreach(part IN LISTS PARTS)
  get_filename_component(name "${part}" NAME)
  file(READ "${part}" body)
  if(SCOPE)
    # One scope for all parts: a second function of the same name would
    # silently replace the first, so a name declared at the top of two parts
    # stops the build.
    string(REGEX MATCHALL "(^|\n)(async function|function|const|let|class) [A-Za-z_$][A-Za-z0-9_$]*" tops "${body}")
    foreach(top IN LISTS tops)
      string(REGEX REPLACE ".* " "" top "${top}")
      if(DEFINED owner_${top})
        message(FATAL_ERROR "join: ${top} is declared in both ${owner_${top}} and ${name}")
      endif()
      set(owner_${top} "${name}")
    endforeach()
  endif()
  string(APPEND text "\n/* ---- ${name} ---- */\n\n${body}")
endforeach()
if(SCOPE)
  string(APPEND text "})();\n")
endif()
file(WRITE "${OUT}" "${text}")
