#include "util/TextConvert.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <map>
#include <string>
#include <utility>

static_assert(std::endian::native == std::endian::little, "UTF-16LE is used as the host order");

namespace {

const char* IconvName(int codePage) {
  switch (codePage) {
    case CP_PROCESS:
    case CP_UTF8:
      return "UTF-8";
    case CP_GBK:
      return "CP936";
    case 1252:
      return "CP1252";
    case 20127:
      return "ASCII";
    default:
      return nullptr;
  }
}

// The converters of one thread, opened once per direction and kept until
// the thread ends: opening one loads the code page's module, which is slow
// and, when the last converter of a kind is closed, unloads it again.
class ThreadConverters {
 public:
  ~ThreadConverters() {
    for (auto& entry : converters_) iconv_close(entry.second);
  }
  // A converter from `from` to `to` in its initial state, or none.
  iconv_t Get(const char* to, const char* from) {
    auto key = std::make_pair(std::string(to), std::string(from));
    auto found = converters_.find(key);
    if (found == converters_.end()) {
      iconv_t cd = iconv_open(to, from);
      if (cd == kInvalid) return kInvalid;
      found = converters_.emplace(key, cd).first;
    }
    iconv(found->second, nullptr, nullptr, nullptr, nullptr);
    return found->second;
  }
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);

 private:
  std::map<std::pair<std::string, std::string>, iconv_t> converters_;
};

iconv_t Converter(const char* to, const char* from) {
  thread_local ThreadConverters converters;
  return converters.Get(to, from);
}

constexpr char16_t kReplacement = u'\uFFFD';

}  // namespace

std::u16string ToWide(std::string_view text, int codePage) {
  std::u16string out;
  const char* name = IconvName(codePage);
  if (name == nullptr || text.empty()) return out;
  iconv_t cd = Converter("UTF-16LE", name);
  if (cd == ThreadConverters::kInvalid) return out;

  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char16_t buffer[1024];
  while (inLeft > 0) {
    char* outPtr = reinterpret_cast<char*>(buffer);
    size_t outLeft = sizeof buffer;
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    int err = errno;
    out.append(buffer, (sizeof buffer - outLeft) / sizeof(char16_t));
    if (rc != static_cast<size_t>(-1)) continue;
    if (err == E2BIG) continue;
    // EILSEQ (invalid sequence) or EINVAL (incomplete at the end): one byte
    // becomes one replacement character and decoding goes on after it.
    out.push_back(kReplacement);
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string FromWide(std::u16string_view text, int codePage) {
  std::string out;
  const char* name = IconvName(codePage);
  if (name == nullptr || text.empty()) return out;
  iconv_t cd = Converter(name, "UTF-16LE");
  if (cd == ThreadConverters::kInvalid) return out;

  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
  size_t inLeft = text.size() * sizeof(char16_t);
  char buffer[2048];
  while (inLeft >= sizeof(char16_t)) {
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    int err = errno;
    out.append(buffer, sizeof buffer - outLeft);
    if (rc != static_cast<size_t>(-1)) continue;
    if (err == E2BIG) continue;
    // A character the code page cannot hold, or a lone surrogate: "?" stands
    // for it; a valid surrogate pair is skipped as one character.
    out.push_back('?');
    char16_t unit;
    std::char_traits<char16_t>::copy(&unit, reinterpret_cast<const char16_t*>(in), 1);
    size_t skip = sizeof(char16_t);
    if (unit >= 0xD800 && unit <= 0xDBFF && inLeft >= 2 * sizeof(char16_t)) {
      char16_t next;
      std::char_traits<char16_t>::copy(&next, reinterpret_cast<const char16_t*>(in) + 1, 1);
      if (next >= 0xDC00 && next <= 0xDFFF) skip *= 2;
    }
    in += skip;
    inLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string ConvertCodePage(std::string_view text, int fromCodePage, int toCodePage) {
  return FromWide(ToWide(text, fromCodePage), toCodePage);
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      if (byte == 0xE0) low = 0xA0;   // overlong
      if (byte == 0xED) high = 0x9F;  // surrogates
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      if (byte == 0xF0) low = 0x90;   // overlong
      if (byte == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      unsigned char min = k == 1 ? low : 0x80, max = k == 1 ? high : 0xBF;
      if (next < min || next > max) return false;
    }
    i += length;
  }
  return true;
}

std::string ChildOutputToUtf8(std::string_view text, int dbCodePage) {
  if (IsValidUtf8(text)) return std::string(text);
  return ConvertCodePage(text, dbCodePage, CP_UTF8);
}
