# Turns the file IN into a C++ source OUT that defines the bytes of the
# admin page (vostrel::service::kAdminHtml, kAdminHtmlSize).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from admin.html at build time.\n#include <cstddef>\nnamespace vostrel::service {\nextern const unsigned char kAdminHtml[] = {${bytes} 0};\nextern const std::size_t kAdminHtmlSize = ${size};\n}\n")
