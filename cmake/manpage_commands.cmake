# Writes a help2man include file whose COMMANDS section holds the --help of
# each command of a tool, and of the commands under those, as the tool
# prints it.
#   cmake -DTOOL=path -DOUT=file -P manpage_commands.cmake
function(help_of out)
  execute_process(COMMAND ${TOOL} ${ARGN} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} --help exited with ${status}")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

# The subcommands listed in a help text.
function(commands_in help out)
  string(REGEX MATCH "\nSubcommands:\n.*" listed "${help}")
  string(REGEX MATCHALL "\n  [a-z][a-z-]*  " names "${listed}")
  list(TRANSFORM names STRIP)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The help shows some option values in the parser's own notation: a choice
# as "ENUM:value in {first->0,fallback->1} OR {0,1}", a file as "TEXT:FILE".
# The page shows the names a user types, "first|fallback", and "FILE".
function(plain_types out text)
  string(REGEX MATCHALL "ENUM:value in {[^}]*} OR {[^}]*}" choices "${text}")
  foreach(choice IN LISTS choices)
    string(REGEX REPLACE "^ENUM:value in {([^}]*)}.*" "\\1" names "${choice}")
    string(REGEX REPLACE "->[0-9]+" "" names "${names}")
    string(REPLACE "," "|" names "${names}")
    string(REPLACE "${choice}" "${names}" text "${text}")
  endforeach()
  string(REPLACE "TEXT:FILE" "FILE" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Appends the help of each command under the words given, then theirs.
function(describe section)
  help_of(help ${ARGN})
  commands_in("${help}" commands)
  foreach(command IN LISTS commands)
    help_of(text ${ARGN} ${command})
    # The footer every command repeats is on the page once, under its options.
    string(REGEX REPLACE "\nExit status: .*" "\n" text "${text}")
    plain_types(text "${text}")
    string(REPLACE "\\" "\\e" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    list(JOIN ARGN " " words)
    string(STRIP "${words} ${command}" title)
    string(APPEND ${section} ".SS \"${title}\"\n.nf\n${text}.fi\n")
    describe(${section} ${ARGN} ${command})
  endforeach()
  set(${section} "${${section}}" PARENT_SCOPE)
endfunction()

set(page "[COMMANDS]\n")
describe(page)
file(WRITE ${OUT} "${page}")
