# Writes a C++ source holding the wrapper's fixed files as byte arrays.
# Called with -DREADME=... -DSYSTEM=... -DOUT=...
function(hex_array path name out)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${out} "const unsigned char ${name}[] = {\n${bytes}\n};\n" PARENT_SCOPE)
endfunction()
hex_array(${README} hfs_wrapper_readme readme)
hex_array(${SYSTEM} hfs_wrapper_system_rsrc system)
file(WRITE ${OUT} "#include \"libhfs/hfs_wrapper.h\"\n\n${readme}\n${system}")
