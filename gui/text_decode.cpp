#include "gui/text_decode.h"

#include <iconv.h>

#include <cstring>
#include <string>

#include "core/settings.h"

namespace {

const char* iconv_name() {
  const char* c = output_text_code;
  if (std::strstr(c, "EUC") || std::strstr(c, "euc") || std::strstr(c, "ujis") || !std::strcmp(c, "japanese") ||
      !std::strcmp(c, "ja"))
    return "EUC-JP";
  if (std::strstr(c, "SJIS") || std::strstr(c, "sjis") || c[0] == '\0' || std::strstr(c, "AUTO")) return "CP932";
  if (std::strstr(c, "JIS") || std::strstr(c, "jis")) return "ISO-2022-JP";
  return nullptr;
}

bool is_ascii(const char* s) {
  for (; *s; s++)
    if ((unsigned char)*s >= 0x80) return false;
  return true;
}

}  // namespace

QString decode_output_text(const char* text) {
  if (text == nullptr) return {};
  if (is_ascii(text)) return QString::fromLatin1(text);
  if (const char* code = iconv_name()) {
    iconv_t cd = iconv_open("UTF-8", code);
    if (cd != (iconv_t)-1) {
      size_t in_left = std::strlen(text);
      std::string out(in_left * 4 + 4, '\0');
      char* in = const_cast<char*>(text);
      char* o = out.data();
      size_t out_left = out.size();
      size_t r = iconv(cd, &in, &in_left, &o, &out_left);
      iconv_close(cd);
      if (r != (size_t)-1 && in_left == 0) return QString::fromUtf8(out.data(), (int)(o - out.data()));
    }
  }
  QString utf8 = QString::fromUtf8(text);
  if (!utf8.contains(QChar::ReplacementCharacter)) return utf8;
  return QString::fromLatin1(text);
}
