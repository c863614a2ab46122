# Writes an assembly file that pulls every file of the built interface in with .incbin, and a C++
# table of (path, begin, end) sorted by path. Run with -DDIST=<folder> -DOUT_DIR=<folder>.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIST} ${DIST}/*)
list(SORT files)

set(asm "/* generated: the built interface, embedded */\n")
set(decls "")
set(rows "")
set(i 0)
foreach(rel IN LISTS files)
  set(sym qv_ui_asset_${i})
  string(APPEND asm "  .section .rodata.qv_ui_assets,\"a\"\n  .balign 16\n  .globl ${sym}\n${sym}:\n")
  string(APPEND asm "  .incbin \"${DIST}/${rel}\"\n  .globl ${sym}_end\n${sym}_end:\n  .byte 0\n")
  string(APPEND decls "extern \"C\" const unsigned char ${sym}[];\nextern \"C\" const unsigned char ${sym}_end[];\n")
  string(APPEND rows "    {\"/${rel}\", ${sym}, ${sym}_end},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")

set(cpp "// generated: the table of the embedded interface files\n#include \"shell/embedded_assets.hpp\"\n\n${decls}\nnamespace qv::shell {\n")
if(i EQUAL 0)
  string(APPEND cpp "std::span<const EmbeddedAsset> embedded_assets() { return {}; }\n")
else()
  string(APPEND cpp "namespace {\nconst EmbeddedAsset kAssets[] = {\n${rows}};\n}  // namespace\n")
  string(APPEND cpp "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n")
endif()
string(APPEND cpp "}  // namespace qv::shell\n")

# Always rewritten: ninja cannot see the .incbin inputs, so a new timestamp makes it reassemble.
file(WRITE ${OUT_DIR}/ui_assets.S "${asm}")
file(WRITE ${OUT_DIR}/ui_assets_table.cpp "${cpp}")
