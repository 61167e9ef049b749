# kelvo_assemble_shaders(<variable> SOURCES <file.asm>...)
# Assembles each shader with tools/shaderasm at build time (a shader the assembler or the device's validator refuses
# fails the build, naming file, line and column). For a source name.asm it writes name.pso (the bytecode) and
# name.cpp, which defines `const unsigned char kShader_<name>[]` and `const std::size_t kShader_<name>Size`, into
# the current binary folder's shaders/; the .cpp files are appended to <variable> for a target's sources.
function(kelvo_assemble_shaders variable)
  cmake_parse_arguments(S "" "" "SOURCES" ${ARGN})
  set(outputs ${${variable}})
  foreach(source IN LISTS S_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    get_filename_component(name "${source}" NAME_WE)
    string(MAKE_C_IDENTIFIER "${name}" symbol)
    set(pso "${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.pso")
    set(cpp "${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.cpp")
    add_custom_command(OUTPUT "${pso}" "${cpp}"
                       COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/shaders"
                       COMMAND $<TARGET_FILE:shaderasm> "${path}" -o "${pso}" --cpp "${cpp}" --symbol "kShader_${symbol}"
                       DEPENDS shaderasm "${path}"
                       COMMENT "Assembling shader ${name}" VERBATIM)
    list(APPEND outputs "${cpp}")
  endforeach()
  set(${variable} ${outputs} PARENT_SCOPE)
endfunction()
