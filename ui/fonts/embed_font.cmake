# Turns one font file into a C++ source holding its bytes, so that the window
# carries its fonts inside the program. Run as
#   cmake -DINPUT=x.ttf -DOUTPUT=x.cpp -DSYMBOL=kName -P embed_font.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable in a debugger.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"ui/fonts/embedded_fonts.h\"\n\n"
  "namespace sarvo::ui::fonts {\n"
  "namespace {\n"
  "const unsigned char kBytes[${size}] = {\n${bytes}\n};\n"
  "}  // namespace\n"
  "extern const std::span<const unsigned char> ${SYMBOL}(kBytes, ${size});\n"
  "}  // namespace sarvo::ui::fonts\n")
