# Run by kelvo_build_shader_archives (cmake -P): GENERATOR, ASSEMBLER, PACKER are the tools, SOURCES the in-tree
# programs ("|"-separated), WORK the folder to build in.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}/asm" "${WORK}/archive1" "${WORK}/archive2")
file(MAKE_DIRECTORY "${WORK}/asm" "${WORK}/archive1" "${WORK}/archive2")
run("${GENERATOR}" "${WORK}/asm" "${WORK}/archive2/RGBAMix_SizeTable.bin")
string(REPLACE "|" ";" sources "${SOURCES}")
file(GLOB generated "${WORK}/asm/*.asm")
foreach(source IN LISTS generated sources)
  get_filename_component(name "${source}" NAME_WE)
  run("${ASSEMBLER}" "${source}" -o "${WORK}/archive1/${name}.pso")
endforeach()
foreach(n 1 2)
  run("${PACKER}" --plain --wrap --cpp "${WORK}/BuiltInShaderArchive${n}.cpp" --symbol "kBuiltInShaderArchive${n}"
      "${WORK}/archive${n}" "${WORK}/archive${n}.kva")
endforeach()
