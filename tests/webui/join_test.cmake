# Runs join.cmake on small parts: text comes through byte for byte and in
# order, and a name two script parts declare at their top stops the join.
# Usage: cmake -DJOIN=<join.cmake> -DWORK=<scratch folder> -P join_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(failures 0)

function(part name text)
  file(WRITE "${WORK}/${name}" "${text}")
endfunction()

# join(<result var> <output var> SCOPE <ON|OFF> PARTS <names...>)
function(join result output)
  cmake_parse_arguments(J "" "SCOPE" "PARTS" ${ARGN})
  list(TRANSFORM J_PARTS PREPEND "${WORK}/")
  file(REMOVE "${WORK}/out")
  execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${WORK}/out "-DPARTS=${J_PARTS}" -DSCOPE=${J_SCOPE} -P ${JOIN}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  set(text "")
  if(EXISTS "${WORK}/out")
    file(READ "${WORK}/out" text)
  endif()
  set(${result} "${rc}" PARENT_SCOPE)
  set(${output} "${text}${err}" PARENT_SCOPE)
endfunction()

# expect(<message> <condition...>)
function(expect what)
  if(NOT (${ARGN}))
    message(SEND_ERROR "${what}")
    math(EXPR n "${failures} + 1")
    set(failures ${n} PARENT_SCOPE)
  endif()
endfunction()

# What CMake itself would take for list separators, escapes or variables.
set(tricky [=[const SEP = 'a;b';
const LINES = /\r?\n/;
const LIST = [1, [2]];
function show(x) { return `${x} \${y} $ENV{HOME}`; }
]=])
part(first.js "${tricky}")
part(second.js "function other() {}\n")
join(rc out SCOPE ON PARTS first.js second.js)
expect("distinct names join: ${out}" rc EQUAL 0)
string(FIND "${out}" "${tricky}" at_first)
string(FIND "${out}" "function other() {}\n" at_second)
expect("a part comes through byte for byte: ${out}" NOT at_first EQUAL -1)
expect("parts come in the order given: ${out}" at_first LESS at_second)
string(REGEX MATCH "^//[^\n]*\n//[^\n]*\n\\(function \\(\\) {\n  'use strict';\n" head "${out}")
expect("the script opens one strict function: ${out}" head MATCHES ".")
string(REGEX MATCH "\n}\\)\\(\\);\n$" tail "${out}")
expect("the script closes that function: ${out}" tail MATCHES ".")

# A name declared at the top of two parts, in its several forms, stops the
# script's join; the same name nested inside a function does not.
set(clashes
    "function shared() {}|async function shared() {}|shared"
    "const LIMIT = 1|let LIMIT = 2|LIMIT"
    "function helper() {}|const helper = 3|helper"
    "class Box {}|function Box() {}|Box")
foreach(clash IN LISTS clashes)
  string(REPLACE "|" ";" fields "${clash}")
  list(GET fields 0 a)
  list(GET fields 1 b)
  list(GET fields 2 name)
  part(a.js "${a}\n")
  part(b.js "// another part\n${b}\n")
  join(rc out SCOPE ON PARTS a.js b.js)
  expect("${name} in two parts stops the join" NOT rc EQUAL 0)
  string(FIND "${out}" "${name} is declared in both a.js and b.js" said)
  expect("the refusal names ${name} and both parts: ${out}" NOT said EQUAL -1)
endforeach()

part(a.js "function outer() {\n  function inner() {}\n}\n")
part(b.js "function inner() {}\n")
join(rc out SCOPE ON PARTS a.js b.js)
expect("a nested name is the part's own: ${out}" rc EQUAL 0)

# A style sheet is text only: no frame, no names.
part(a.css ".a { color: red; }\n")
part(b.css ".a { color: blue; }\n")
join(rc out SCOPE OFF PARTS a.css b.css)
expect("style parts join: ${out}" rc EQUAL 0)
string(FIND "${out}" "function" framed)
string(FIND "${out}" ".a { color: red; }\n" at_red)
string(FIND "${out}" ".a { color: blue; }\n" at_blue)
expect("a style sheet gets no script frame: ${out}" framed EQUAL -1)
expect("style parts keep their cascade order: ${out}" NOT at_red EQUAL -1 AND at_red LESS at_blue)

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} join case(s) failed")
endif()
