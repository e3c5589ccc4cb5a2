# Turns the preview page into a C++ source holding its bytes.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp
"// Generated from web/index.html at build time.\n#include \"transport/preview_page.h\"\n\nnamespace ovelis::transport {\nnamespace {\nconst unsigned char kPage[] = {${bytes}};\n}\n\nconst std::string& PreviewPage() {\n  static const std::string page(reinterpret_cast<const char*>(kPage), ${size});\n  return page;\n}\n\n}  // namespace ovelis::transport\n")
file(RENAME ${OUT}.tmp ${OUT})
