# _norv_hex_literal(<hex> <out_var>), for the embedding scripts (embed_tree.cmake,
# embed_file.cmake).
# "\xNN" escapes of the bytes of a hex string, 32 bytes per line.
function(_norv_hex_literal hex out_var)
  string(REPEAT "." 64 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "\n$" "" hex "${hex}")
  string(REPLACE "\n" "\"\n    \"" hex "${hex}")
  set(${out_var} "\"${hex}\"" PARENT_SCOPE)
endfunction()
