# Run by kelvo_build_shader_archives (cmake -P): GENERATOR, FILTER_GENERATOR, ASSEMBLER, PACKER are the tools,
# SOURCES and FILTER_SOURCES the in-tree programs of archives 1 and 2 ("|"-separated), WORK the folder to build in.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}")
  endif()
endfunction()

# Adds every program of the list to the assembler's jobs, each to be written into `folder` as <name>.pso.
set(jobs "")
function(queue_assembly folder)
  foreach(source IN LISTS ARGN)
    get_filename_component(name "${source}" NAME_WE)
    string(APPEND jobs "${source}\n-o\n${folder}/${name}.pso\n")
  endforeach()
  set(jobs "${jobs}" PARENT_SCOPE)
endfunction()

foreach(dir asm asm2 mix mixpso archive1 archive2)
  file(REMOVE_RECURSE "${WORK}/${dir}")
  file(MAKE_DIRECTORY "${WORK}/${dir}")
endforeach()
run("${GENERATOR}" "${WORK}/asm" "${WORK}/archive2/RGBAMix_SizeTable.bin")
run("${FILTER_GENERATOR}" "${WORK}/asm2" "${WORK}/mix")
string(REPLACE "|" ";" sources "${SOURCES}")
string(REPLACE "|" ";" filterSources "${FILTER_SOURCES}")
file(GLOB generated "${WORK}/asm/*.asm")
file(GLOB generatedFilters "${WORK}/asm2/*.asm")
file(GLOB mixPrograms "${WORK}/mix/*.asm")
queue_assembly("${WORK}/archive1" ${generated} ${sources})
queue_assembly("${WORK}/archive2" ${generatedFilters} ${filterSources})
# The precompiled channel-mix programs live in archive 2 as one member behind their size table.
queue_assembly("${WORK}/mixpso" ${mixPrograms})
# Some four hundred programs: one assembler per core at a time. A program it refuses is named on the error output,
# and fails the build.
file(WRITE "${WORK}/jobs" "${jobs}")
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
run(xargs -d "\n" -n 3 -P "${cores}" -a "${WORK}/jobs" "${ASSEMBLER}")
run("${FILTER_GENERATOR}" --table "${WORK}/mixpso" "${WORK}/archive2/RGBAMix_SizeTable.bin")
foreach(n 1 2)
  run("${PACKER}" --plain --wrap --cpp "${WORK}/BuiltInShaderArchive${n}.cpp" --symbol "kBuiltInShaderArchive${n}"
      "${WORK}/archive${n}" "${WORK}/archive${n}.kva")
endforeach()
