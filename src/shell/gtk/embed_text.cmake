# Writes INPUT as a C++ raw string constant `k_bridge_script` into OUTPUT.
file(READ ${INPUT} text)
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUTPUT} "#pragma once\n#include <string>\nnamespace shell {\ninline const std::string k_bridge_script = R\"HALVETS_BRIDGE(${text})HALVETS_BRIDGE\";\n}\n")
