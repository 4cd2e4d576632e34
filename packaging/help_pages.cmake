# Makes panelhost's manual page and its bash completion from its own help
# (cmake -P), so that neither can fall behind the verbs and options:
#  - the manual page: help2man on `panelhost --help` and `--version`, with a
#    COMMANDS section holding each verb's `--help`, and panelhost.h2m with
#    the GitLab CI job of docs/ci/ in place of @GITLAB_CI_JOB@ and, in place
#    of @FENCE page.md lang@, the first ```lang block of docs/page.md (the
#    file formats' examples, as the reference pages give them), and in
#    place of @DOC_PAGES@ each page of docs/ with its title, and of
#    @TABLE page.md Header@ the rows of a table of docs/page.md;
#  - the completion: completion.bash.in with the verbs and, per verb, its
#    options, which of them take a value and of what kind, and its file
#    arguments.
#
# Variables: PANELHOST, HELP2MAN, GZIP, H2M (panelhost.h2m), GITLAB_CI (the job),
# DOCS (the docs/ folder), COMPLETION_TEMPLATE, MAN_OUT (.1.gz), COMPLETION_OUT,
# WORK (scratch folder).
cmake_minimum_required(VERSION 3.20)

foreach(var PANELHOST HELP2MAN GZIP H2M GITLAB_CI DOCS COMPLETION_TEMPLATE MAN_OUT COMPLETION_OUT WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "help_pages.cmake: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")

function(help out)   # help(<out var> [verb])
  execute_process(COMMAND "${PANELHOST}" ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help_pages.cmake: panelhost ${ARGN} --help failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The lines of a section ("Subcommands:", "Options:") of a help text, up to
# the next blank line.
function(section out text title)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(inside OFF)
  set(result "")
  foreach(line IN LISTS lines)
    if(line STREQUAL title)
      set(inside ON)
    elseif(inside AND line STREQUAL "")
      break()
    elseif(inside)
      list(APPEND result "${line}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Help text as roff, kept as it is printed.
function(roff_verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  # Quotes as typed, not as typographic ones.
  string(REPLACE "'" "\\(aq" text "${text}")
  string(REPLACE "`" "\\(ga" text "${text}")
  # A line may not start with a control character.
  string(PREPEND text "\n")
  string(REPLACE "\n." "\n\\&." text "${text}")
  string(REPLACE "\n'" "\n\\&'" text "${text}")
  # Nor, in help2man's include file, with "[" (a section's name).
  string(REPLACE "\n[" "\n\\&[" text "${text}")
  set(${out} ".nf${text}.fi\n" PARENT_SCOPE)
endfunction()

# What an option's value is, for completion, from its type and description
# in the help ("TEXT:DIR", "FORMAT:{text,json,junit}", "... to this PNG file"):
# dir, words:a,b,c, png, toml, file, or none (a number, a token, a pattern).
# A folder is "TEXT:DIR" or an option whose description speaks of one.
function(value_kind out text)
  if(text MATCHES ":DIR" OR text MATCHES "folder")
    set(kind dir)
  elseif(text MATCHES ":{([a-z0-9_,-]+)}")
    set(kind "words:${CMAKE_MATCH_1}")
  elseif(text MATCHES "PNG")
    set(kind png)
  elseif(text MATCHES "TOML")
    set(kind toml)
  elseif(text MATCHES "^ FILE" OR text MATCHES "this file")
    set(kind file)
  else()
    set(kind none)
  endif()
  set(${out} "${kind}" PARENT_SCOPE)
endfunction()

help(main)
section(global_lines "${main}" "Options:")
set(global_options "")
foreach(line IN LISTS global_lines)
  if(line MATCHES "^  (-[a-zA-Z],)?(--[a-z][a-z0-9-]*)")
    list(APPEND global_options "${CMAKE_MATCH_2}")
  endif()
endforeach()
section(verb_lines "${main}" "Subcommands:")
set(verbs "")
foreach(line IN LISTS verb_lines)
  if(line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
    list(APPEND verbs "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT verbs)
  message(FATAL_ERROR "help_pages.cmake: `panelhost --help` lists no verb")
endif()

set(commands "[COMMANDS]\nEach command has its own \\fB\\-\\-help\\fR.\n")
set(cases "")
foreach(verb IN LISTS verbs)
  help(text ${verb})
  roff_verbatim(verbatim "${text}")
  string(APPEND commands ".SS \"panelhost ${verb}\"\n${verbatim}")

  # An option line: "  -h,--help   ...", "  --set TEXT ...   ...". A value's
  # type follows the names after one space; the description comes after two
  # or more (or on the next lines, more deeply indented).
  section(option_lines "${text}" "Options:")
  set(entries "")
  foreach(line IN LISTS option_lines)
    string(REPLACE ";" "," line "${line}")   # kept out of the lists below
    if(line MATCHES "^  (-[a-zA-Z],)?(--[a-z][a-z0-9-]*)(.*)$")
      list(APPEND entries "${CMAKE_MATCH_2}|${CMAKE_MATCH_3}")
    elseif(entries AND line MATCHES "^      +([^ ].*)$")
      list(POP_BACK entries last)
      list(APPEND entries "${last} ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(options "")
  set(valued "")
  set(kinds "")
  foreach(entry IN LISTS entries)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} name)
    math(EXPR bar "${bar} + 1")
    string(SUBSTRING "${entry}" ${bar} -1 rest)
    list(APPEND options "${name}")
    # A flag shows no type, perhaps what it excludes or needs.
    if(rest MATCHES "^ [A-Z]" AND NOT rest MATCHES "^ (Excludes|Needs):")
      list(APPEND valued "${name}")
      value_kind(kind "${rest}")
      list(APPEND kinds "${name}=${kind}")
    endif()
  endforeach()

  # The file arguments: "  FILE TEXT REQUIRED   the gauge module (.gau)";
  # "FILE ..." takes any number.
  section(positional_lines "${text}" "Positionals:")
  set(arguments "")
  set(count 0)
  foreach(line IN LISTS positional_lines)
    if(line MATCHES "^  [A-Z]")
      if(line MATCHES "\\.gau")
        list(APPEND arguments gau)
      endif()
      if(line MATCHES "panel file")
        list(APPEND arguments cfg)
      endif()
      if(line MATCHES "^  [A-Z]+ [^ ]+ \\.\\.\\.")
        set(count 0)
      else()
        math(EXPR count "${count} + 1")
      endif()
    endif()
  endforeach()
  if(positional_lines AND NOT arguments)
    set(arguments file)
  endif()

  foreach(var options valued kinds arguments)
    list(JOIN ${var} " " ${var})
  endforeach()
  string(APPEND cases "        ${verb})\n"
                      "            options=\"${options}\"\n"
                      "            valued=\"${valued}\"\n"
                      "            kinds=\"${kinds}\"\n"
                      "            arguments=\"${arguments}\" count=${count} ;;\n")
endforeach()

file(WRITE "${WORK}/commands.h2m" "${commands}")
file(READ "${H2M}" sections)
file(READ "${GITLAB_CI}" gitlab_job)
roff_verbatim(gitlab_job "${gitlab_job}")
string(REPLACE "@GITLAB_CI_JOB@\n" "${gitlab_job}" sections "${sections}")
# "@DOC_PAGES@": each page of docs/ by its title.
file(GLOB pages RELATIVE "${DOCS}" "${DOCS}/*.md")
list(SORT pages)
set(page_list "")
foreach(page IN LISTS pages)
  file(STRINGS "${DOCS}/${page}" title LIMIT_COUNT 1)
  string(REGEX REPLACE "^# *" "" title "${title}")
  string(REPLACE "`" "" title "${title}")
  string(REPLACE "\\" "\\e" title "${title}")
  string(REPLACE "-" "\\-" title "${title}")
  string(REPLACE "-" "\\-" name "${page}")
  string(APPEND page_list ".TP\n.B docs/${name}\n${title}\n")
endforeach()
string(REPLACE "@DOC_PAGES@\n" "${page_list}" sections "${sections}")
# Each "@TABLE page.md Header@" line: the two-column table of that page whose
# first column is headed Header, one tagged paragraph a row.
while(sections MATCHES "@TABLE ([a-z0-9_-]+\\.md) ([A-Za-z]+)@\n")
  set(placeholder "${CMAKE_MATCH_0}")
  set(page "${CMAKE_MATCH_1}")
  set(header "${CMAKE_MATCH_2}")
  file(READ "${DOCS}/${page}" markdown)
  string(FIND "${markdown}" "\n| ${header} |" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "help_pages.cmake: docs/${page} has no table headed ${header}")
  endif()
  string(SUBSTRING "${markdown}" ${start} -1 table)
  string(FIND "${table}" "\n\n" end)
  string(SUBSTRING "${table}" 0 ${end} table)
  string(REPLACE ";" "@SEMICOLON@" table "${table}")
  string(REPLACE "\n" ";" rows "${table}")
  set(paragraphs "")
  foreach(row IN LISTS rows)
    if(row MATCHES "^\\| ([^|]+) \\| (.+) \\|$" AND NOT CMAKE_MATCH_1 STREQUAL header)
      set(tag "${CMAKE_MATCH_1}")
      set(text "${CMAKE_MATCH_2}")
      string(REPLACE "`" "" text "${text}")
      string(REPLACE "\\" "\\e" text "${text}")
      string(REPLACE "-" "\\-" text "${text}")
      string(APPEND paragraphs ".TP\n.B ${tag}\n${text}\n")
    endif()
  endforeach()
  string(REPLACE "@SEMICOLON@" ";" paragraphs "${paragraphs}")
  string(REPLACE "${placeholder}" "${paragraphs}" sections "${sections}")
endwhile()
# Each "@FENCE page.md lang@" line: the first ```lang block of that page.
while(sections MATCHES "@FENCE ([a-z0-9_-]+\\.md) ([a-z]+)@\n")
  set(placeholder "${CMAKE_MATCH_0}")
  set(page "${CMAKE_MATCH_1}")
  set(lang "${CMAKE_MATCH_2}")
  file(READ "${DOCS}/${page}" markdown)
  string(FIND "${markdown}" "\n```${lang}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "help_pages.cmake: docs/${page} has no ```${lang} block")
  endif()
  string(LENGTH "\n```${lang}\n" opening)
  math(EXPR start "${start} + ${opening}")
  string(SUBSTRING "${markdown}" ${start} -1 block)
  string(FIND "${block}" "\n```" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "help_pages.cmake: the ```${lang} block of docs/${page} does not end")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${block}" 0 ${end} block)
  roff_verbatim(block "${block}")
  string(REPLACE "${placeholder}" "${block}" sections "${sections}")
endwhile()
file(WRITE "${WORK}/panelhost.h2m" "${sections}")
execute_process(
  COMMAND "${HELP2MAN}" --no-info --section=1
          "--name=run and check Flight Simulator gauge modules (.gau) in an emulated 32-bit machine"
          "--include=${WORK}/panelhost.h2m" "--include=${WORK}/commands.h2m"
          "--output=${WORK}/panelhost.1" "${PANELHOST}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help_pages.cmake: help2man failed (${rc})")
endif()
execute_process(COMMAND "${GZIP}" -9 -n -c "${WORK}/panelhost.1"
  OUTPUT_FILE "${MAN_OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help_pages.cmake: gzip failed (${rc})")
endif()

list(JOIN verbs " " VERBS)
list(JOIN global_options " " GLOBAL_OPTIONS)
set(CASES "${cases}")
configure_file("${COMPLETION_TEMPLATE}" "${COMPLETION_OUT}" @ONLY)
