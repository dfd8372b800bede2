# Lists each skipped test of a CTest run with the reason it gave, which CTest
# itself never prints (it names a skipped test, and --output-on-failure shows
# the output of failed ones only). make test runs it after ctest:
#
#   cmake -P cmake/skipped.cmake RESULTS.xml
#
# RESULTS.xml is what ctest --output-junit wrote. The reason is GoogleTest's
# message after "Skipped" (GTEST_SKIP, QT_CANNOT_RUN), or else the last line
# the test wrote (verify.sh's exit 77). Tests disabled on purpose are not
# skips and are not listed.
cmake_minimum_required(VERSION 3.25)

if(NOT CMAKE_ARGC EQUAL 4)
  message(FATAL_ERROR "usage: cmake -P skipped.cmake RESULTS.xml")
endif()
set(results ${CMAKE_ARGV3})
if(NOT EXISTS ${results})
  message(FATAL_ERROR "no test results in ${results}")
endif()
file(READ ${results} xml)

function(unescape text out_var)
  string(REPLACE "&lt;" "<" text "${text}")
  string(REPLACE "&gt;" ">" text "${text}")
  string(REPLACE "&quot;" "\"" text "${text}")
  string(REPLACE "&apos;" "'" text "${text}")
  string(REPLACE "&amp;" "&" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# The text between first and the next last in text, or "" without first.
function(between text first last out_var)
  set(${out_var} "" PARENT_SCOPE)
  string(FIND "${text}" "${first}" at)
  if(at EQUAL -1)
    return()
  endif()
  string(LENGTH "${first}" skip)
  math(EXPR at "${at} + ${skip}")
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "${last}" end)
  string(SUBSTRING "${rest}" 0 ${end} inside)
  set(${out_var} "${inside}" PARENT_SCOPE)
endfunction()

# The reason one skipped test's output gives, on one line.
function(skip_reason output out_var)
  between("${output}" ": Skipped\n" "[  SKIPPED ]" reason)
  string(STRIP "${reason}" reason)
  if(reason STREQUAL "")
    string(STRIP "${output}" reason)
    string(FIND "${reason}" "\n" newline REVERSE)
    if(NOT newline EQUAL -1)
      math(EXPR newline "${newline} + 1")
      string(SUBSTRING "${reason}" ${newline} -1 reason)
    endif()
  endif()
  string(REGEX REPLACE "[ \t]*\n[ \t\n]*" " / " reason "${reason}")
  if(reason STREQUAL "")
    set(reason "(it gave no reason)")
  endif()
  set(${out_var} "${reason}" PARENT_SCOPE)
endfunction()

set(lines "")
set(count 0)
string(FIND "${xml}" "<testcase " at)
while(NOT at EQUAL -1)
  string(SUBSTRING "${xml}" ${at} -1 xml)
  string(FIND "${xml}" "</testcase>" end)
  if(end EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${xml}" 0 ${end} case)
  string(FIND "${case}" "<skipped message=\"SKIP_" skipped)
  if(NOT skipped EQUAL -1)
    string(REGEX MATCH "name=\"([^\"]*)\"" name "${case}")
    unescape("${CMAKE_MATCH_1}" name)
    between("${case}" "<system-out>" "</system-out>" output)
    unescape("${output}" output)
    skip_reason("${output}" reason)
    string(APPEND lines "  ${name}: ${reason}\n")
    math(EXPR count "${count} + 1")
  endif()
  string(SUBSTRING "${xml}" ${end} -1 xml)
  string(FIND "${xml}" "<testcase " at)
endwhile()

if(count GREATER 0)
  message("${count} skipped, each with its reason:\n${lines}")
endif()
